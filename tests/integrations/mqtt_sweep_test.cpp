// The MQTT bridge's sweep at its start, in the real executable against a
// real broker: retained documents and discovery configs that a run before
// left for a camera no longer in the settings are cleared once the first
// session has gathered them; those of a camera still there, and those of
// another device, are kept.
#include "integtest.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace vdztest;
using namespace integtest;
using namespace std::chrono_literals;

namespace {

// A client subscribed to everything that also publishes, on libmosquitto's
// own network thread; keeps what it is handed.
class CClient {
public:
    explicit CClient(int port) {
        mosquitto_lib_init();
        m_pMosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_pMosq, [](mosquitto*, void* self,
                                                   const mosquitto_message* m) {
            auto* c = static_cast<CClient*>(self);
            std::lock_guard lock(c->m_Mutex);
            c->m_Retained.push_back(
                {m->topic, m->retain ? std::string(static_cast<const char*>(m->payload),
                                                   size_t(m->payloadlen))
                                     : std::string("<live>")});
        });
        mosquitto_connect_callback_set(m_pMosq, [](mosquitto* m, void*, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "#", 1);
        });
        EXPECT_EQ(mosquitto_connect(m_pMosq, "127.0.0.1", port, 5), MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(m_pMosq);
    }
    ~CClient() {
        mosquitto_disconnect(m_pMosq);
        mosquitto_loop_stop(m_pMosq, true);
        mosquitto_destroy(m_pMosq);
    }
    void Retain(const std::string& topic, const std::string& payload) {
        mosquitto_publish(m_pMosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          true);
    }
    // The retained payload the broker handed for topic ("<live>" for a
    // message published meanwhile), or "<none>".
    std::string First(const std::string& topic) {
        std::lock_guard lock(m_Mutex);
        for (const auto& [t, payload] : m_Retained)
            if (t == topic)
                return payload;
        return "<none>";
    }

private:
    mosquitto* m_pMosq;
    std::mutex m_Mutex;
    std::vector<std::pair<std::string, std::string>> m_Retained; // m_Mutex
};

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return accepted;
}

TEST(MqttSweep, RetainedStateOfACameraNoLongerThereIsClearedAndTheRestKept) {
    const std::string broker = FindProgram("mosquitto");
    if (broker.empty())
        GTEST_SKIP() << "no mosquitto broker installed";
    if (FindProgram("ffmpeg").empty())
        GTEST_SKIP() << "no ffmpeg for the camera's clip";
    TempDir dir;
    const int port = FreeLoopbackPort();
    WriteFile(dir / "broker.conf", "allow_anonymous true\npersistence false\nlistener " +
                                       std::to_string(port) + " 127.0.0.1\n");
    Child mosquitto({broker, "-c", (dir / "broker.conf").string()});
    ASSERT_TRUE(WaitUntil([&] { return Listening(port); }, 30s)) << mosquitto.Stderr();
    const std::string root = "sweep", node = "vudezova_sweep";
    const std::string here = "0x00530001", gone = "0x00530002";
    const std::vector<std::string> left = {
        root + "/json/camera/" + gone,
        root + "/json/camera/" + gone + "/segment",
        "homeassistant/sensor/" + node + "/" + gone + "_recording/config",
        "homeassistant/binary_sensor/" + node + "/" + gone + "_connected/config",
    };
    const std::vector<std::string> kept = {
        "other/json/camera/" + gone,
        "homeassistant/sensor/vudezova_other/" + gone + "_recording/config",
    };
    {
        CClient before(port);
        for (const auto& t : left)
            before.Retain(t, "{\"from\":\"before\"}");
        for (const auto& t : kept)
            before.Retain(t, "{\"from\":\"before\"}");
        before.Retain(root + "/json/camera/" + here, "{\"from\":\"before\"}");
        ASSERT_TRUE(WaitUntil([&] { return before.First(kept.back()) != "<none>"; }, 10s));
    }

    const fs::path exe = InstallCore(dir.path());
    InstallPlugin("mqtt-bridge", dir.path());
    InstallPlugin("media-source", dir.path());
    fs::copy_file(fs::path(VDZ_SAMPLES_DIR) / "console.so", dir / "plugins" / "console.so");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 2 "
                           "-c:v libx264 -g 25 -pix_fmt yuv420p " +
                           clip.string())
                              .c_str()),
              0);
    WriteFile(dir / "media-source.conf",
              "cameras = front\nfront.url = " + clip.string() + "\nfront.loop = 1\n");
    WriteFile(dir / "mqtt-bridge.conf",
              "host = 127.0.0.1\nport = " + std::to_string(port) + "\ndevice = " + root + "\n");
    auto core = StartCore(exe, true);
    ASSERT_TRUE(core->WaitForStdout(
        "mqtt bridge: cleared 4 retained documents of cameras no longer on the bus", 60s))
        << core->Stdout();

    // What a subscriber that comes now is handed.
    // The broker hands retained topics over in its own order: wait for all
    // that are to stay.
    CClient after(port);
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& t : kept)
                if (after.First(t) == "<none>")
                    return false;
            return after.First(root + "/json/camera/" + here) != "<none>";
        },
        10s));
    for (const auto& t : left)
        EXPECT_EQ(after.First(t), "<none>") << t;
    for (const auto& t : kept)
        EXPECT_EQ(after.First(t), "{\"from\":\"before\"}") << t;
    const std::string current = after.First(root + "/json/camera/" + here);
    EXPECT_NE(current, "<none>");
    EXPECT_EQ(current.find("before"), std::string::npos) << current;
    core->CloseStdin();
    EXPECT_EQ(core->Wait(60s), 0) << core->Stderr();
    mosquitto.Kill(SIGTERM);
    mosquitto.Wait(30s);
}

} // namespace
