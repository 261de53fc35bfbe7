// The MQTT bridge in the real executable against a real broker that the
// test starts on a loopback port: retained state for late subscribers,
// requests and replies, the last will of a killed core, reconnection after
// the broker restarts, and the bounded buffer's drop count.
#include "integtest.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vdztest;
using namespace integtest;
using namespace std::chrono_literals;

namespace {

const char* const kSecret = "s3cret-pass-7Qx";

struct Message {
    std::string topic, payload;
    bool retained;
};

// A broker on 127.0.0.1:port, with nothing kept across restarts.
class CBroker {
public:
    CBroker(const fs::path& dir, int port) : m_Conf(dir / "broker.conf"), m_Port(port) {
        WriteFile(m_Conf, "listener " + std::to_string(port) +
                              " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    }
    void Start() {
        m_pChild = std::make_unique<Child>(std::vector<std::string>{FindProgram("mosquitto"), "-c",
                                                                     m_Conf.string()});
        ASSERT_TRUE(WaitUntil([&] { return Listening(); }, 30s))
            << m_pChild->Stderr();
    }
    void Stop() {
        m_pChild->Kill(SIGTERM);
        m_pChild->Wait(30s);
        m_pChild.reset();
    }

private:
    bool Listening() const;
    fs::path m_Conf;
    int m_Port;
    std::unique_ptr<Child> m_pChild;
};

bool CBroker::Listening() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(m_Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return accepted;
}

// A subscriber to everything, on libmosquitto's own network thread.
class CSubscriber {
public:
    explicit CSubscriber(int port) {
        mosquitto_lib_init();
        m_pMosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_pMosq, [](mosquitto*, void* self,
                                                   const mosquitto_message* m) {
            auto* s = static_cast<CSubscriber*>(self);
            std::lock_guard lock(s->m_Mutex);
            s->m_Messages.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), size_t(m->payloadlen)),
                 m->retain});
        });
        mosquitto_connect_callback_set(m_pMosq, [](mosquitto* m, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
        });
        EXPECT_EQ(mosquitto_connect(m_pMosq, "127.0.0.1", port, 5), MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(m_pMosq);
    }
    ~CSubscriber() {
        mosquitto_disconnect(m_pMosq);
        mosquitto_loop_stop(m_pMosq, true);
        mosquitto_destroy(m_pMosq);
    }
    void Publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(m_pMosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
    }
    std::vector<Message> Messages() {
        std::lock_guard lock(m_Mutex);
        return m_Messages;
    }
    // The last payload seen on topic, or "<none>".
    std::string Last(const std::string& topic) {
        std::lock_guard lock(m_Mutex);
        for (auto it = m_Messages.rbegin(); it != m_Messages.rend(); ++it)
            if (it->topic == topic) return it->payload;
        return "<none>";
    }
    bool WaitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds timeout = 60s) {
        return WaitUntil([&] { return Last(topic) == payload; }, timeout);
    }
    bool RetainedSeen(const std::string& topic) {
        std::lock_guard lock(m_Mutex);
        for (const Message& m : m_Messages)
            if (m.topic == topic && m.retained) return true;
        return false;
    }

private:
    mosquitto* m_pMosq;
    std::mutex m_Mutex;
    std::vector<Message> m_Messages; // m_Mutex
};

class MqttBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (FindProgram("mosquitto").empty()) GTEST_SKIP() << "no mosquitto broker installed";
        m_Port = FreeLoopbackPort();
        m_pBroker = std::make_unique<CBroker>(m_Dir.path(), m_Port);
        m_pBroker->Start();
        m_Exe = InstallCore(m_Dir.path());
        InstallPlugin("mqtt-bridge", m_Dir.path());
        InstallFixture("fx_echo", m_Dir.path(), "echo.so");
        InstallFixture("fx_camera", m_Dir.path(), "camera.so");
        WriteFile(m_Dir / "mqtt-bridge.conf",
                  "# test broker\nhost = 127.0.0.1\nport = " + std::to_string(m_Port) +
                      "\ndevice = " + m_Root + "\nusername = operator\npassword = " + kSecret +
                      "\nkeepalive = 5\nbuffer = 5\nbackoff_min_ms = 100\nbackoff_max_ms = 400\n");
    }
    void TearDown() override {
        m_pCore.reset();
        if (m_pBroker) m_pBroker->Stop();
    }
    void StartCore() {
        m_pCore = integtest::StartCore(m_Exe, true);
    }
    TempDir m_Dir;
    int m_Port = 0;
    const std::string m_Root = "site/rec-7";
    std::unique_ptr<CBroker> m_pBroker;
    fs::path m_Exe;
    std::unique_ptr<Child> m_pCore;
};

TEST_F(MqttBridge, LateSubscribersGetTheRetainedStateAndRequestsGetReplies) {
    CSubscriber early(m_Port);
    StartCore();
    ASSERT_TRUE(early.WaitFor(m_Root + "/status", "online")) << m_pCore->Stderr();
    ASSERT_TRUE(WaitUntil([&] { return early.Last(m_Root + "/stream/0x00030001") == "running"; }, 60s));

    // A subscriber that comes later still learns the current state.
    CSubscriber late(m_Port);
    ASSERT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/inventory"); }, 30s));
    const std::string inventory = late.Last(m_Root + "/inventory");
    EXPECT_NE(inventory.find("Filename=\"mqtt-bridge.so\""), std::string::npos) << inventory;
    EXPECT_NE(inventory.find("Filename=\"echo.so\""), std::string::npos);
    EXPECT_NE(inventory.find("Filename=\"camera.so\""), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/settings"); }, 30s));
    EXPECT_NE(late.Last(m_Root + "/settings").find("<Memory"), std::string::npos);
    EXPECT_TRUE(late.RetainedSeen(m_Root + "/status"));
    EXPECT_EQ(late.Last(m_Root + "/status"), "online");
    EXPECT_TRUE(late.RetainedSeen(m_Root + "/stream/0x00030001"));
    EXPECT_TRUE(WaitUntil(
        [&] { return late.Last(m_Root + "/log/0x00030001").rfind("camera: frame", 0) == 0; }));

    // A request of class EVT_SUB1 reaches the echo fixture's Read; its reply
    // comes back on the reply topic of the tag.
    late.Publish(m_Root + "/request/0x2/5/t-1", "ping");
    late.Publish(m_Root + "/request/2/0x5/t-2", "pong");
    EXPECT_TRUE(late.WaitFor(m_Root + "/reply/t-1", "echo:ping"));
    EXPECT_TRUE(late.WaitFor(m_Root + "/reply/t-2", "echo:pong"));
    // Malformed request topics are ignored, and the bridge keeps serving.
    late.Publish(m_Root + "/request/x/5/t-3", "bad");
    late.Publish(m_Root + "/request/0x200/5/t-4", "release");
    late.Publish(m_Root + "/request/2/5/t-5", "after");
    EXPECT_TRUE(late.WaitFor(m_Root + "/reply/t-5", "echo:after"));
    EXPECT_EQ(late.Last(m_Root + "/reply/t-3"), "<none>");
    EXPECT_EQ(late.Last(m_Root + "/reply/t-4"), "<none>");

    // A clean stop says "offline" itself.
    m_pCore->CloseStdin();
    ASSERT_EQ(m_pCore->Wait(60s), 0) << m_pCore->Stderr();
    EXPECT_TRUE(late.WaitFor(m_Root + "/status", "offline"));

    // The credentials appear nowhere: not in the core's output, not on the bus.
    EXPECT_EQ(m_pCore->Stdout().find(kSecret), std::string::npos);
    EXPECT_EQ(m_pCore->Stderr().find(kSecret), std::string::npos);
    for (const Message& m : late.Messages()) {
        EXPECT_EQ(m.payload.find(kSecret), std::string::npos) << m.topic;
        EXPECT_EQ(m.payload.find("operator"), std::string::npos) << m.topic;
    }
}

TEST_F(MqttBridge, ReconnectsAfterTheBrokerRestartsAndLeavesAWillWhenKilled) {
    StartCore();
    {
        CSubscriber sub(m_Port);
        ASSERT_TRUE(sub.WaitFor(m_Root + "/status", "online")) << m_pCore->Stderr();
    }
    // The broker goes away and comes back empty (no persistence): what is
    // retained there again was published anew by the reconnected bridge.
    m_pBroker->Stop();
    std::this_thread::sleep_for(2s); // the camera's log lines overflow the buffer of 5
    m_pBroker->Start();
    CSubscriber sub(m_Port);
    ASSERT_TRUE(sub.WaitFor(m_Root + "/status", "online")) << m_pCore->Stderr();
    ASSERT_TRUE(WaitUntil([&] { return sub.Last(m_Root + "/inventory") != "<none>"; }, 30s));
    {
        CSubscriber later(m_Port);
        EXPECT_TRUE(WaitUntil([&] { return later.RetainedSeen(m_Root + "/inventory"); }, 30s));
    }
    ASSERT_TRUE(WaitUntil([&] { return sub.Last(m_Root + "/bridge/dropped") != "<none>"; }, 30s));
    EXPECT_GT(std::stoll(sub.Last(m_Root + "/bridge/dropped")), 0);
    EXPECT_TRUE(WaitUntil([&] { return sub.Last(m_Root + "/log/0x00030001") != "<none>"; }, 30s));

    // A core that dies without a word leaves the will.
    m_pCore->Kill(SIGKILL);
    m_pCore->Wait(30s);
    EXPECT_TRUE(sub.WaitFor(m_Root + "/status", "offline"));
}

TEST_F(MqttBridge, StopsPromptlyWhileTheBrokerIsAway) {
    m_pBroker->Stop();
    StartCore();
    std::this_thread::sleep_for(1500ms); // a few failed attempts and back-offs
    m_pCore->CloseStdin();
    EXPECT_EQ(m_pCore->Wait(60s), 0) << m_pCore->Stderr();
    m_pBroker->Start(); // TearDown stops it
}

} // namespace
