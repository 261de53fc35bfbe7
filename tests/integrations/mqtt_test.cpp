// The MQTT bridge in the real executable against a real broker that the
// test starts on a loopback port: retained state for late subscribers,
// requests and replies, the last will of a killed core, reconnection after
// the broker restarts, and the bounded buffer's drop count; and the bridge
// as an attacker or a careless operator meets it: hostile request topics,
// retained requests, TLS that cannot be set up, hostile settings files.
#include "integtest.h"
#include "mqttpeer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cjson/cJSON.h>
#include <csignal>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vdztest;
using namespace integtest;
using namespace std::chrono_literals;

namespace {

const char* const kSecret = "s3cret-pass-7Qx";

class MqttBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (FindProgram("mosquitto").empty())
            GTEST_SKIP() << "no mosquitto broker installed";
        m_Port = FreeLoopbackPort();
        m_pBroker = std::make_unique<CBroker>(m_Dir.path(), m_Port);
        m_pBroker->Start();
        m_Exe = InstallCore(m_Dir.path());
        InstallPlugin("mqtt-bridge", m_Dir.path());
        InstallFixture("fx_echo", m_Dir.path(), "echo.so");
        InstallFixture("fx_camera", m_Dir.path(), "camera.so");
        // The console sink prints every log line on the core's output.
        fs::copy_file(fs::path(VDZ_SAMPLES_DIR) / "console.so", m_Dir / "plugins" / "console.so");
        Conf("");
    }
    // The test's settings file, with `extra` lines after the usual ones
    // (a later line wins).
    void Conf(const std::string& extra) {
        WriteFile(m_Dir / "mqtt-bridge.conf",
                  "# test broker\nhost = 127.0.0.1\nport = " + std::to_string(m_Port) +
                      "\ndevice = " + m_Root + "\nusername = operator\npassword = " + kSecret +
                      "\nkeepalive = 5\nbuffer = 5\nbackoff_min_ms = 100\nbackoff_max_ms = 400\n" +
                      extra);
    }
    // Waits for a line of the console sink, but not for a core that ended.
    bool WaitForLog(const std::string& text, std::chrono::seconds timeout = 60s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (m_pCore->WaitForStdout(text, 200ms))
                return true;
            if (m_pCore->Wait(0ms) != -1)
                return m_pCore->Stdout().find(text) != std::string::npos;
        }
        return false;
    }
    void StopCore() {
        m_pCore->CloseStdin();
        ASSERT_EQ(m_pCore->Wait(60s), 0) << m_pCore->Stderr();
        EXPECT_EQ(m_pCore->Stdout().find(kSecret), std::string::npos);
        EXPECT_EQ(m_pCore->Stderr().find(kSecret), std::string::npos);
    }
    void TearDown() override {
        m_pCore.reset();
        if (m_pBroker)
            m_pBroker->Stop();
    }
    void StartCore() { m_pCore = integtest::StartCore(m_Exe, true); }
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
    ASSERT_TRUE(
        WaitUntil([&] { return early.Last(m_Root + "/stream/0x00030001") == "running"; }, 60s));

    // A subscriber that comes later still learns the current state.
    CSubscriber late(m_Port);
    ASSERT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/inventory"); }, 30s));
    const std::string inventory = late.Last(m_Root + "/inventory");
    EXPECT_NE(inventory.find("Filename=\"mqtt-bridge.so\""), std::string::npos) << inventory;
    EXPECT_NE(inventory.find("Filename=\"echo.so\""), std::string::npos);
    EXPECT_NE(inventory.find("Filename=\"camera.so\""), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/settings"); }, 30s));
    EXPECT_NE(late.Last(m_Root + "/settings").find("<Memory"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/status"); }, 30s));
    EXPECT_EQ(late.Last(m_Root + "/status"), "online");
    // The broker's retained messages may still be on their way.
    EXPECT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/stream/0x00030001"); }, 30s));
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
    // The session that broke is logged as lost, with the library's reason.
    const std::string where = "127.0.0.1:" + std::to_string(m_Port);
    const std::string& out = m_pCore->Stdout();
    const size_t lost = out.find("mqtt bridge: lost the connection to " + where + ": ");
    ASSERT_NE(lost, std::string::npos) << out;
    // ... before any later attempt that finds the broker away.
    EXPECT_GT(out.find("cannot reach", out.rfind("connected to", lost)), lost) << out;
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
    ASSERT_TRUE(WaitForLog("mqtt bridge: cannot reach 127.0.0.1:" + std::to_string(m_Port) + ": "));
    std::this_thread::sleep_for(1000ms); // a few failed attempts and back-offs
    m_pCore->CloseStdin();
    EXPECT_EQ(m_pCore->Wait(60s), 0) << m_pCore->Stderr();
    m_pBroker->Start(); // TearDown stops it
}

// Request topics an attacker writes: numbers past 32 bits (which used to be
// cut to release, block or an ordinary class), signs, octal, blanks. Each
// is refused with a line of its own; none reaches the echo fixture, which
// answers any request of class 2.
TEST_F(MqttBridge, HostileRequestTopicsAreRefusedAndLogged) {
    StartCore();
    CSubscriber sub(m_Port);
    ASSERT_TRUE(sub.WaitFor(m_Root + "/status", "online")) << m_pCore->Stderr();
    const std::vector<std::string> hostile = {"0x100000002/5",
                                              "4294967298/5",
                                              "99999999999999999999999/5",
                                              "-1/5",
                                              "02/5",
                                              "0x2/0x100000005",
                                              "2/-5",
                                              "2/4294967301",
                                              " 2/5",
                                              "0x100000200/5",
                                              "0x100001000/5",
                                              "0x200/5",
                                              "0/5"};
    for (size_t i = 0; i < hostile.size(); ++i)
        sub.Publish(m_Root + "/request/" + hostile[i] + "/h" + std::to_string(i), "bad");
    sub.Publish(m_Root + "/request/0x00000002/5/good", "after");
    ASSERT_TRUE(sub.WaitFor(m_Root + "/reply/good", "echo:after")) << m_pCore->Stdout();
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string topic = m_Root + "/request/" + hostile[i] + "/h" + std::to_string(i);
        EXPECT_TRUE(WaitForLog("mqtt bridge: refused the request on " + topic + ": ")) << topic;
        EXPECT_EQ(sub.Last(m_Root + "/reply/h" + std::to_string(i)), "<none>") << topic;
    }
    StopCore();
}

// A request larger than the bound is refused before the bus copies it:
// no reply, one log line for a burst of them with their count, and the
// bridge goes on serving requests within the bound.
TEST_F(MqttBridge, OversizedRequestsAreRefusedUnread) {
    Conf("max_request_bytes = 64\n");
    StartCore();
    CSubscriber sub(m_Port);
    ASSERT_TRUE(sub.WaitFor(m_Root + "/status", "online")) << m_pCore->Stderr();
    const std::string big(65, 'x'), fits(64, 'y');
    sub.Publish(m_Root + "/request/2/5/big-0", big);
    ASSERT_TRUE(WaitForLog("mqtt bridge: refused the request on " + m_Root +
                           "/request/2/5/big-0: 65 bytes, more than max_request_bytes 64 "
                           "(1 refused for their size so far)"))
        << m_pCore->Stdout();
    for (int i = 1; i <= 20; ++i)
        sub.Publish(m_Root + "/request/2/5/big-" + std::to_string(i),
                    std::string(size_t(65 + i * 1000), 'x'));
    sub.Publish(m_Root + "/request/2/5/fits", fits);
    ASSERT_TRUE(sub.WaitFor(m_Root + "/reply/fits", "echo:" + fits)) << m_pCore->Stdout();
    for (int i = 0; i <= 20; ++i)
        EXPECT_EQ(sub.Last(m_Root + "/reply/big-" + std::to_string(i)), "<none>") << i;
    StopCore();
    const std::string& out = m_pCore->Stdout();
    size_t lines = 0;
    for (size_t at = out.find("refused the request on"); at != std::string::npos;
         at = out.find("refused the request on", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
}

// A request is a command: a retained one runs once, when it is published,
// and never again at the next session; the bridge logs it and clears it.
TEST_F(MqttBridge, RetainedRequestsAreNeverRunAgain) {
    auto replies = [](CSubscriber& s, const std::string& topic) {
        size_t n = 0;
        for (const Message& m : s.Messages())
            n += m.topic == topic;
        return n;
    };
    CSubscriber sub(m_Port);
    StartCore();
    ASSERT_TRUE(sub.WaitFor(m_Root + "/status", "online")) << m_pCore->Stderr();
    mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
    ASSERT_EQ(mosquitto_connect(pub, "127.0.0.1", m_Port, 5), MOSQ_ERR_SUCCESS);
    const std::string topic = m_Root + "/request/2/5/kept";
    ASSERT_EQ(mosquitto_publish(pub, nullptr, topic.c_str(), 4, "once", 1, true), MOSQ_ERR_SUCCESS);
    for (int i = 0; i < 20; ++i)
        mosquitto_loop(pub, 20, 1);
    mosquitto_disconnect(pub);
    mosquitto_destroy(pub);
    ASSERT_TRUE(sub.WaitFor(m_Root + "/reply/kept", "echo:once"));
    StopCore();

    // The next session is handed the retained copy: ignored, logged, cleared.
    StartCore();
    ASSERT_TRUE(WaitForLog("mqtt bridge: ignored a retained request on " + topic +
                           " (requests are never kept); clearing it"));
    sub.Publish(m_Root + "/request/2/5/probe", "p");
    ASSERT_TRUE(sub.WaitFor(m_Root + "/reply/probe", "echo:p"));
    EXPECT_EQ(replies(sub, m_Root + "/reply/kept"), 1u);
    CSubscriber late(m_Port);
    ASSERT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/status"); }, 30s));
    EXPECT_FALSE(late.RetainedSeen(topic));
    StopCore();
}

// Accepts TCP connections on a loopback port and keeps what each sends.
class CRawListener {
public:
    CRawListener() {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_Fd, 8), 0);
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        m_Thread = std::thread([this] { Run(); });
    }
    ~CRawListener() {
        m_bStop = true;
        m_Thread.join();
        close(m_Fd);
    }
    int Port() const { return m_Port; }
    std::vector<std::string> Connections() {
        std::lock_guard lock(m_Mutex);
        return m_Received;
    }

private:
    void Run() {
        while (!m_bStop) {
            pollfd p{m_Fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            size_t index;
            {
                std::lock_guard lock(m_Mutex);
                index = m_Received.size();
                m_Received.emplace_back();
            }
            // Read what the client sends first, then hang up on it.
            for (int i = 0; i < 10 && !m_bStop; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0)
                    continue;
                char buf[4096];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                std::lock_guard lock(m_Mutex);
                m_Received[index].append(buf, size_t(n));
            }
            close(c);
        }
    }
    int m_Fd = -1, m_Port = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_Mutex;
    std::vector<std::string> m_Received; // m_Mutex: bytes per connection
    std::thread m_Thread;
};

// Makes a certificate for 127.0.0.1 and its key; false without openssl.
bool MakeCertificate(const fs::path& dir) {
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        return false;
    Child c({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out",
             (dir / "cert.pem").string()});
    return c.Wait(60s) == 0;
}

// TLS configured means TLS or nothing: a CA file that is missing gives no
// connection at all, a handshake the peer does not answer gives no
// plaintext, and once TLS can be set up the bridge connects with it.
TEST_F(MqttBridge, TlsNeverFallsBackToPlaintext) {
    CRawListener raw;
    const fs::path ca = m_Dir / "ca.pem";
    Conf("port = " + std::to_string(raw.Port()) + "\ncafile = " + ca.string() + "\n");
    StartCore();
    const std::string where = "127.0.0.1:" + std::to_string(raw.Port());
    ASSERT_TRUE(WaitForLog("mqtt bridge: TLS set-up failed, not connecting to " + where +
                           ": cafile " + ca.string() +
                           " cannot be read: No such file or directory, retrying"));
    std::this_thread::sleep_for(600ms); // attempts with back-off meanwhile
    EXPECT_TRUE(raw.Connections().empty());

    // The CA file appears: the next attempt is a TLS handshake, never MQTT
    // in the clear, and the hang-up is logged with its reason.
    if (!MakeCertificate(m_Dir.path()))
        GTEST_SKIP() << "no openssl to make a certificate";
    fs::copy_file(m_Dir / "cert.pem", ca);
    ASSERT_TRUE(
        WaitUntil([&] { return !raw.Connections().empty() && !raw.Connections()[0].empty(); }, 30s))
        << m_pCore->Stdout();
    for (const std::string& bytes : raw.Connections()) {
        if (bytes.empty())
            continue;
        EXPECT_EQ(bytes[0], '\x16'); // a TLS handshake record
        EXPECT_EQ(bytes.find("MQTT"), std::string::npos);
        EXPECT_EQ(bytes.find(kSecret), std::string::npos);
        EXPECT_EQ(bytes.find("operator"), std::string::npos);
    }
    ASSERT_TRUE(WaitForLog("mqtt bridge: cannot reach " + where + ": "));
    StopCore();

    // A broker with a TLS listener that the certificate names: connected.
    m_pBroker->Stop();
    const int tlsPort = FreeLoopbackPort();
    m_pBroker = std::make_unique<CBroker>(
        m_Dir.path(), m_Port,
        // A broker started by root reads its key as its own user otherwise.
        std::string(geteuid() == 0 ? "user root\n" : "") + "listener " + std::to_string(tlsPort) +
            " 127.0.0.1\ncertfile " + (m_Dir / "cert.pem").string() + "\nkeyfile " +
            (m_Dir / "key.pem").string() + "\n");
    m_pBroker->Start();
    Conf("port = " + std::to_string(tlsPort) + "\ncafile = " + ca.string() + "\n");
    CSubscriber sub(m_Port);
    StartCore();
    ASSERT_TRUE(sub.WaitFor(m_Root + "/status", "online")) << m_pCore->Stdout();
    EXPECT_TRUE(WaitForLog("mqtt bridge: connected to 127.0.0.1:" + std::to_string(tlsPort) +
                           " with TLS as " + m_Root));
    StopCore();
}

// Settings an operator gets wrong: every one is refused with a line naming
// file, key and value, and the bridge still comes online with the default.
TEST_F(MqttBridge, HostileSettingsKeepTheBridgeWorking) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const struct {
        std::string line;
        std::string log;
        std::string root;
    } cases[] = {
        {"keepalive = 1073741824", "keepalive = 1073741824 is out of range (5 to 65535); using 30",
         m_Root},
        {"keepalive = 2", "keepalive = 2 is out of range (5 to 65535); using 30", m_Root},
        {"keepalive = 70000", "keepalive = 70000 is out of range (5 to 65535); using 30", m_Root},
        {"keepalive = -5", "keepalive = -5 is out of range (5 to 65535); using 30", m_Root},
        {"device = " + std::string(60000, 'd'),
         "device = " + std::string(48, 'd') +
             "... (60000 characters) must have 1 to 4096 characters",
         host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        Conf(c.line + "\n");
        CSubscriber sub(m_Port);
        StartCore();
        ASSERT_TRUE(WaitForLog("mqtt bridge: mqtt-bridge.conf line 11: " + c.log));
        ASSERT_TRUE(sub.WaitFor(c.root + "/status", "online")) << m_pCore->Stdout();
        StopCore();
    }

    // Files that are no settings file: refused at once, the defaults apply,
    // and the core starts and stops as usual.
    fs::remove(m_Dir / "mqtt-bridge.conf");
    ASSERT_EQ(mkfifo((m_Dir / "mqtt-bridge.conf").c_str(), 0600), 0);
    StartCore();
    ASSERT_TRUE(WaitForLog("mqtt bridge: mqtt-bridge.conf is not a regular file; every setting "
                           "keeps its default"));
    StopCore();
    fs::remove(m_Dir / "mqtt-bridge.conf");
    fs::create_symlink("/dev/zero", m_Dir / "mqtt-bridge.conf");
    StartCore();
    ASSERT_TRUE(WaitForLog("mqtt bridge: mqtt-bridge.conf is not a regular file; every setting "
                           "keeps its default"));
    StopCore();
}

// A JSON value read off the broker; null members read as missing.
class CJson {
public:
    explicit CJson(const std::string& text) : m_p(cJSON_Parse(text.c_str()), cJSON_Delete) {}
    bool Valid() const { return m_p != nullptr; }
    const cJSON* Get(const char* key) const {
        return cJSON_GetObjectItemCaseSensitive(m_p.get(), key);
    }
    std::string Text(const char* key) const {
        const cJSON* v = Get(key);
        return cJSON_IsString(v) ? v->valuestring : "<none>";
    }
    const cJSON* Root() const { return m_p.get(); }

private:
    std::unique_ptr<cJSON, void (*)(cJSON*)> m_p;
};

// The documents beside the core's XML, as JSON, and the discovery
// documents that make a home automation server show the recorder and each
// camera, all retained for a subscriber that comes later.
TEST_F(MqttBridge, JsonDocumentsAndDiscoveryForTheRecorderAndEachCamera) {
    StartCore();
    CSubscriber early(m_Port);
    ASSERT_TRUE(early.WaitFor(m_Root + "/status", "online")) << m_pCore->Stderr();
    const std::string camera = m_Root + "/json/camera/0x00030001";
    ASSERT_TRUE(
        WaitUntil([&] { return CJson(early.Last(camera)).Text("state") == "recording"; }, 30s))
        << early.Last(camera);

    CSubscriber late(m_Port);
    // The broker hands a new subscriber the retained documents one by one,
    // in no set order: each one read below is waited for.
    for (const char* document : {"memory", "inventory", "settings", "streams"})
        ASSERT_TRUE(WaitUntil([&] { return late.RetainedSeen(m_Root + "/json/" + document); }, 30s))
            << document << ": " << late.Last(m_Root + "/json/" + document) << " / "
            << early.Last(m_Root + "/json/" + document) << " / " << late.Last(m_Root + "/alarm")
            << "\n"
            << m_pCore->Stdout().substr(0, 2000);
    CJson inventory(late.Last(m_Root + "/json/inventory"));
    ASSERT_TRUE(inventory.Valid()) << late.Last(m_Root + "/json/inventory");
    std::set<std::string> files;
    for (const cJSON* p = inventory.Get("plugins") ? inventory.Get("plugins")->child : nullptr; p;
         p = p->next)
        files.insert(cJSON_GetObjectItem(p, "file")->valuestring);
    EXPECT_TRUE(files.count("mqtt-bridge.so") && files.count("camera.so") &&
                files.count("echo.so"));
    EXPECT_FALSE(inventory.Text("core").empty());
    EXPECT_TRUE(cJSON_IsBool(CJson(late.Last(m_Root + "/json/settings")).Get("throttlingEnabled")));
    CJson memory(late.Last(m_Root + "/json/memory"));
    EXPECT_EQ(memory.Text("state"), "ok");
    EXPECT_GT(cJSON_GetNumberValue(memory.Get("residentBytes")), 1e6);
    CJson streams(late.Last(m_Root + "/json/streams"));
    ASSERT_TRUE(cJSON_IsArray(streams.Root())) << late.Last(m_Root + "/json/streams");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(streams.Root()->child, "source")->valuestring),
              "0x00030001");
    EXPECT_TRUE(WaitUntil([&] { return late.RetainedSeen(camera); }, 30s));

    const std::string node = "vudezova_site_2frec_2d7/";
    const std::string prefix = "homeassistant/sensor/" + node;
    for (const std::string object :
         {"sensor/memory_state", "sensor/resident_memory", "sensor/0x00030001_recording",
          "sensor/0x00030001_frames", "sensor/0x00030001_refused", "sensor/0x00030001_last_segment",
          "binary_sensor/0x00030001_connected"}) {
        const size_t slash = object.find('/');
        const std::string topic = "homeassistant/" + object.substr(0, slash + 1) + node +
                                  object.substr(slash + 1) + "/config";
        ASSERT_TRUE(WaitUntil([&] { return late.RetainedSeen(topic); }, 30s)) << topic;
        CJson config(late.Last(topic));
        ASSERT_TRUE(config.Valid()) << topic;
        const cJSON* a = cJSON_GetArrayItem(config.Get("availability"), 0);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(a, "topic")->valuestring), m_Root + "/status");
        // Whatever a sensor reads is published.
        EXPECT_TRUE(late.RetainedSeen(config.Text("state_topic")) ||
                    config.Text("state_topic").find("/segment") != std::string::npos)
            << config.Text("state_topic");
    }

    // The media documents: the camera's own counts and its last segment, and
    // each closed segment as an event.
    ASSERT_TRUE(
        WaitUntil([&] { return CJson(late.Last(camera)).Text("lastSegment") != "<none>"; }, 30s))
        << late.Last(camera);
    CJson state(late.Last(camera));
    EXPECT_EQ(state.Text("name"), "front");
    EXPECT_GE(cJSON_GetNumberValue(state.Get("refused")), 1);
    EXPECT_EQ(state.Text("lastSegment").rfind("front-", 0), 0u);
    CJson segment(late.Last(camera + "/segment"));
    EXPECT_EQ(cJSON_GetNumberValue(segment.Get("camera")), 0x30001);
    EXPECT_EQ(segment.Text("file"), state.Text("lastSegment"));
    EXPECT_TRUE(
        WaitUntil([&] { return CJson(late.Last(m_Root + "/json/segments")).Valid(); }, 30s));
    // The camera's name came with its document: the discovery shows it, its
    // ID beside it; the streams list names it too.
    EXPECT_TRUE(WaitUntil(
        [&] {
            CJson config(late.Last(prefix + "0x00030001_recording/config"));
            const cJSON* name = cJSON_GetObjectItem(config.Get("device"), "name");
            return cJSON_IsString(name) &&
                   std::string(name->valuestring) == m_Root + " front (0x00030001)";
        },
        30s))
        << late.Last(prefix + "0x00030001_recording/config");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return late.Last(m_Root + "/json/streams").find("\"name\":\"front\"") !=
                   std::string::npos;
        },
        30s))
        << late.Last(m_Root + "/json/streams");

    // The stream stalls: the camera's state follows, and so does its sensor's.
    WriteFile(m_Dir / "drop-stream", "");
    EXPECT_TRUE(WaitUntil([&] { return CJson(late.Last(camera)).Text("state") == "dropped"; }, 30s))
        << late.Last(camera);
    StopCore();
    EXPECT_TRUE(late.WaitFor(m_Root + "/status", "offline"));
}

} // namespace
