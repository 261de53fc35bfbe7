// The status page in the real executable, looked at by a real headless
// browser with a fresh profile: it lists the running plugins and, without
// a reload, shows a camera's stream going from running to dropped. The
// JSON and metrics endpoints are read over plain HTTP.
#include "integtest.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vdztest;
using namespace integtest;
using namespace std::chrono_literals;

namespace {

// The string value after "key": in a JSON text, unescaped; empty if absent.
std::string JsonValue(const std::string& json, const std::string& key) {
    // The pattern takes in the colon and the opening quote, so only a string value written without
    // a space after the colon is found; a number or an object counts as absent. The first match at
    // any depth wins.
    size_t p = json.find("\"" + key + "\":\"");
    if (p == std::string::npos)
        return "";
    std::string out;
    // The 4 stands for the two quotes round the key, the colon and the value's opening quote: for
    // the key "data" the value starts 4 + 4 = 8 characters after p. An unescaped quote ends the
    // value.
    for (p += key.size() + 4; p < json.size() && json[p] != '"'; ++p) {
        if (json[p] != '\\' || p + 1 >= json.size()) {
            out += json[p];
            continue;
        }
        char c = json[++p];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'u' && p + 4 < json.size()) {
            unsigned cp = unsigned(std::stoul(json.substr(p + 1, 4), nullptr, 16));
            out += cp < 0x80 ? char(cp) : '?';
            p += 4;
        } else
            out += c;
    }
    return out;
}

// Collects six bits per character in val and emits a byte as soon as eight are waiting; bits holds
// the number waiting less 8. For "TWFu" the values are 19, 22, 5 and 46: after W, bits is 4 and
// 1238 >> 4 gives 77, M; F then yields a and u yields n, which brings bits back to -8.
std::string Base64Decode(const std::string& in) {
    std::string out;
    int val = 0, bits = -8;
    for (unsigned char c : in) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* pos = std::strchr(table, c);
        // The padding sign is not in the table and so ends the decoding, as any other foreign
        // character does. A zero byte needs its own test because strchr finds the table's
        // terminator for it.
        if (!pos || !c)
            break;
        val = (val << 6) + int(pos - table);
        bits += 6;
        if (bits >= 0) {
            out += char((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// Headless browser driven over its debugging pipe (fds 3 and 4), in a
// process group of its own that the destructor ends.
class CBrowser {
public:
    // Starts the browser with the read end of one pipe as its fd 3 and the write end of the other
    // as its fd 4, where Chromium expects them under --remote-debugging-pipe. It does not wait for
    // the browser to be ready: the first command stays in the pipe until it is read.
    explicit CBrowser(const fs::path& profile) {
        int toBrowser[2], fromBrowser[2];
        if (pipe(toBrowser) || pipe(fromBrowser))
            throw std::runtime_error("pipe");
        m_Pid = fork();
        if (m_Pid == 0) {
            // Child and parent both set the group, so it exists whichever of them runs first. The
            // destructor's kill on the group depends on it.
            setpgid(0, 0);
            dup2(toBrowser[0], 3);
            dup2(fromBrowser[1], 4);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // Drops the child's copies of the pipe ends and whatever else it inherited from the
            // test. If the browser kept the write end of its own command pipe, it would never see
            // that pipe close.
            for (int fd = 5; fd < 1024; ++fd)
                close(fd);
            std::vector<std::string> args{std::string(VDZ_BROWSER),
                                          "--headless",
                                          "--disable-gpu",
                                          "--disable-quic",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--remote-debugging-pipe",
                                          "--window-size=1100,900",
                                          "--user-data-dir=" + profile.string()};
            if (geteuid() == 0)
                args.push_back("--no-sandbox");
            args.push_back("about:blank");
            // The pointers refer to the strings inside args, so args must be complete before this
            // loop; a later push_back could move them.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv returns only if it failed. _exit then ends the child without running the test
            // process's exit handlers or flushing its copied output buffers a second time.
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(m_Pid, m_Pid);
        // The parent gives up the child's ends. If it kept the write end of fromBrowser, read
        // would not report the end of the stream after the browser died, and Call would wait out
        // its full minute.
        close(toBrowser[0]);
        close(fromBrowser[1]);
        m_To = toBrowser[1];
        m_From = fromBrowser[0];
    }
    ~CBrowser() {
        if (m_Pid > 0) {
            // The negative number addresses the whole group, so the browser's helper processes in
            // it end too. After a failed fork m_Pid is -1, and the test above keeps the signal
            // from going to process 1.
            kill(-m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        close(m_To);
        close(m_From);
    }
    // Sends one command and returns its response ("" on time-out).
    std::string Call(const std::string& method, const std::string& params,
                     const std::string& session = "") {
        // Ids start at 1 and are not reused, so a late answer to a command that timed out cannot
        // be taken for the answer to a newer one.
        int id = ++m_NextId;
        std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                          "\",\"params\":" + params +
                          (session.empty() ? "" : ",\"sessionId\":\"" + session + "\"") + "}";
        // On the debugging pipe a zero byte ends each message, in both directions. The length
        // written below includes it.
        msg.push_back('\0');
        if (write(m_To, msg.data(), msg.size()) != ssize_t(msg.size()))
            return "";
        // A response is known by its beginning. The comma belongs to the tag, as otherwise id 1
        // would also match the answer to 12.
        const std::string tag = "{\"id\":" + std::to_string(id) + ",";
        auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            size_t nul;
            // One read can bring several messages or part of one. Complete ones are taken out
            // first, and an unfinished rest stays in m_Buffer for the next read or the next Call.
            // Messages with another beginning, such as events, are discarded.
            while ((nul = m_Buffer.find('\0')) != std::string::npos) {
                std::string one = m_Buffer.substr(0, nul);
                m_Buffer.erase(0, nul + 1);
                if (one.rfind(tag, 0) == 0)
                    return one;
            }
            pollfd p{m_From, POLLIN, 0};
            // The half-second limit brings the loop back to its deadline even when the browser is
            // silent.
            if (poll(&p, 1, 500) > 0) {
                char buf[65536];
                ssize_t n = read(m_From, buf, sizeof buf);
                // The end of the stream means the browser has closed its side, so there is no
                // point in waiting for the deadline.
                if (n <= 0)
                    return "";
                m_Buffer.append(buf, size_t(n));
            }
        }
        return "";
    }
    // Creates a page, then attaches to it; with flatten, later commands for the page travel over
    // the same pipe and carry the session id. The method does not wait for the page to load, so
    // callers poll with Eval. The url goes into the JSON unescaped and must hold no quote or
    // backslash.
    bool Open(const std::string& url) {
        std::string target =
            JsonValue(Call("Target.createTarget", "{\"url\":\"" + url + "\"}"), "targetId");
        if (target.empty())
            return false;
        m_Session = JsonValue(Call("Target.attachToTarget",
                                   "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
                              "sessionId");
        return !m_Session.empty();
    }
    // The page's value of a script expression that yields a string.
    std::string Eval(const std::string& expr) {
        // The expression travels inside a JSON string, so its quotes and backslashes are escaped.
        // String() is wrapped round it because JsonValue finds only quoted values: a width of 480
        // comes back as the text "480".
        std::string quoted;
        for (char c : expr)
            quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return JsonValue(Call("Runtime.evaluate",
                              "{\"expression\":\"String(" + quoted + ")\",\"returnByValue\":true}",
                              m_Session),
                         "value");
    }
    // The picture arrives as base64 text in the response; a time-out gives an empty string.
    std::string Screenshot() {
        return Base64Decode(
            JsonValue(Call("Page.captureScreenshot", "{\"format\":\"png\"}", m_Session), "data"));
    }

private:
    // Stays -1 if fork fails, which the destructor takes as nothing to kill.
    pid_t m_Pid = -1;
    int m_To = -1, m_From = -1;
    int m_NextId = 0;
    // m_Buffer keeps bytes that were read but not yet used from one Call to the next. m_Session is
    // set by Open and goes with each Eval and Screenshot.
    std::string m_Buffer, m_Session;
};

// Yields an empty string while the row is missing, so a poll can start before the table is drawn.
const char* const kStreamState =
    "(function(){const c=document.querySelector('#streams tr[data-source=\\'0x00030001\\'] "
    "td:nth-child(2)');return c?c.textContent:'';})()";
// Counts the points drawn in the memory plot, 0 before there is a line.
const char* const kMemoryPoints = "(function(){const p=document.querySelector('#plot-rss "
                                  "polyline');return p?p.points.numberOfItems:0;})()";
const char* const kPluginFiles =
    "Array.from(document.querySelectorAll('#plugins tbody td:nth-child(2)'))"
    ".map(t=>t.textContent).join(',')";

// What the real core serves read by the exposition format's own parser
// (Debian's python3-prometheus-client, with our naming rules) and by
// Prometheus's own linter; each skipped with a message where it is absent.
void CheckMetrics(const fs::path& dir, const std::string& response) {
    WriteFile(dir / "metrics", response.substr(response.find("\r\n\r\n") + 4));
    if (std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") == 0) {
        const std::string check = "/usr/bin/python3 " VDZ_METRICS_CHECK " " +
                                  (dir / "metrics").string() + " > " + (dir / "check").string();
        EXPECT_EQ(std::system(check.c_str()), 0) << ReadFile(dir / "check");
    } else {
        std::printf("no python3-prometheus-client: the metrics are not parsed\n");
    }
    if (FindProgram("promtool").empty()) {
        std::printf("no promtool (Debian's prometheus): the metrics are not linted\n");
        return;
    }
    const std::string lint = "promtool check metrics < " + (dir / "metrics").string() + " > " +
                             (dir / "lint").string() + " 2>&1";
    EXPECT_EQ(std::system(lint.c_str()), 0) << ReadFile(dir / "lint");
}

TEST(StatusPage, ShowsThePluginsAndFollowsAStreamThatDrops) {
    if (std::string(VDZ_BROWSER).empty())
        GTEST_SKIP() << "built without a browser (VDZ_TEST_BROWSER)";
    TempDir dir;
    const int port = FreeLoopbackPort();
    const fs::path exe = InstallCore(dir.path());
    InstallPlugin("status-page", dir.path());
    InstallFixture("fx_camera", dir.path(), "camera.so");
    WriteFile(dir / "plugins" / "broken.so", "not a library\n");
    WriteFile(dir / "status-page.conf", "port = " + std::to_string(port) + "\n");
#if defined(__SANITIZE_ADDRESS__)
    // This core's leak check at exit crashes in the sanitizer runtime's own
    // thread suspension now and then ("Tracer caught signal 11"), a fault of
    // that runtime; the other scenarios still leak-check the core.
    std::unique_ptr<Child> pCore =
        StartCore(exe, true, {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
#else
    std::unique_ptr<Child> pCore = StartCore(exe, true);
#endif
    Child& core = *pCore;

    // Plain HTTP: the JSON document and the metrics text.
    ASSERT_TRUE(WaitUntil(
        [&] { return HttpGet(port, "/status.json").find("\"running\"") != std::string::npos; },
        60s))
        << core.Stderr();
    const std::string json = HttpGet(port, "/status.json");
    EXPECT_NE(json.find("\"file\":\"camera.so\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"failed\":[\"broken.so\"]"), std::string::npos) << json;
    const std::string metrics = HttpGet(port, "/metrics");
    EXPECT_NE(metrics.find("\r\nContent-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(metrics.find("\nvudezova_plugins 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("vudezova_stream_state{source=\"0x00030001\",name=\"front\","
                           "state=\"running\"} 1"),
              std::string::npos)
        << metrics;
    CheckMetrics(dir.path(), metrics);
    EXPECT_NE(ReadFile(dir / "check").find("vudezova_build_info gauge"), std::string::npos);
    EXPECT_EQ(HttpGet(port, "/nothing").rfind("HTTP/1.1 404", 0), 0u);

    TempDir profile;
    CBrowser browser(profile.path());
    ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(WaitUntil([&] { return browser.Eval(kStreamState) == "running"; }, 60s))
        << browser.Eval("document.body&&document.body.innerText");
    // The core first, then the loaded plugins in the order the core loaded them.
    const std::string files = browser.Eval(kPluginFiles);
    EXPECT_TRUE(files == "vuDezova,status-page.so,camera.so" ||
                files == "vuDezova,camera.so,status-page.so")
        << files;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return browser.Eval("document.getElementById('live').textContent").rfind("live", 0) ==
                   0;
        },
        30s));
    // The plots of the last minutes fill in: memory, and the camera's rate.
    EXPECT_TRUE(WaitUntil([&] { return std::atoi(browser.Eval(kMemoryPoints).c_str()) >= 2; }, 30s))
        << browser.Eval("document.getElementById('plot-rss').innerHTML");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return browser.Eval("document.querySelectorAll('#plot-fps polyline').length") == "1";
        },
        30s))
        << browser.Eval("document.getElementById('plot-fps').innerHTML");
    EXPECT_EQ(browser.Eval("document.querySelector('#plot-fps polyline').dataset.name"),
              "front (0x00030001)");

    // The same page, not reloaded, follows the stream as the core drops it.
    browser.Eval("window.vdzMark='kept'");
    WriteFile(dir / "drop-stream", "");
    EXPECT_TRUE(WaitUntil([&] { return browser.Eval(kStreamState) == "dropped"; }, 60s))
        << browser.Eval(kStreamState);
    EXPECT_EQ(browser.Eval("window.vdzMark"), "kept");

    core.CloseStdin();
    EXPECT_EQ(core.Wait(60s), 0) << core.Stderr();
}

// A real camera pipeline: a clip played through the media source plugin
// and recorded into segments. The page shows the camera's latest key frame
// as a picture, its state, and its recordings as a time line whose
// segments download as files ffprobe reads.
TEST(StatusPage, ShowsEachCameraWithItsPictureAndRecordings) {
    if (FindProgram("chromium").empty())
        GTEST_SKIP() << "no chromium installed";
    if (FindProgram("ffmpeg").empty() || FindProgram("ffprobe").empty())
        GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    const int port = FreeLoopbackPort();
    const fs::path exe = InstallCore(dir.path());
    for (const char* plugin : {"status-page", "media-source", "media-recorder"})
        InstallPlugin(plugin, dir.path());
    const std::string clip = (dir / "clip.mp4").string();
    ASSERT_EQ(std::system(
                  ("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 4 -c:v libx264 "
                   "-g 25 -pix_fmt yuv420p " +
                   clip)
                      .c_str()),
              0);
    WriteFile(dir / "status-page.conf", "port = " + std::to_string(port) + "\n");
    WriteFile(dir / "media-source.conf",
              "cameras = front\nfront.url = \"" + clip + "\"\nfront.loop = 1\n");
    WriteFile(dir / "media-recorder.conf", "directory = recordings\nsegment_seconds = 1\n");
    std::unique_ptr<Child> pCore = StartCore(exe, true);
    Child& core = *pCore;

    TempDir profile;
    CBrowser browser(profile.path());
    ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/"));
    const char* const picture = "(function(){const i=document.querySelector('.camera .pic "
                                "img');return i&&i.complete?i.naturalWidth:0;})()";
    ASSERT_TRUE(WaitUntil([&] { return browser.Eval(picture) == "480"; }, 60s))
        << browser.Eval("document.getElementById('cameras').innerText") << core.Stderr();
    EXPECT_EQ(browser.Eval("document.querySelector('.camera .name').textContent"), "front");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return browser.Eval("document.querySelector('.camera .state').textContent") ==
                   "streaming";
        },
        30s));
    const char* const segments = "document.querySelectorAll('.camera .timeline a.seg').length";
    ASSERT_TRUE(WaitUntil([&] { return std::atoi(browser.Eval(segments).c_str()) >= 3; }, 60s))
        << browser.Eval("document.getElementById('cameras').innerText");
    // The picture is refreshed: a later one replaces it.
    const std::string taken = browser.Eval("document.querySelector('.camera .pic').dataset.taken");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return browser.Eval("document.querySelector('.camera .pic').dataset.taken") != taken;
        },
        20s));

    // Each segment of the time line downloads as a file that ffprobe reads.
    const std::string href =
        browser.Eval("document.querySelector('.camera .timeline a.seg').getAttribute('href')");
    ASSERT_EQ(href.rfind("/cameras/0x", 0), 0u) << href;
    const std::string download = HttpGet(port, href);
    ASSERT_EQ(download.rfind("HTTP/1.1 200", 0), 0u) << download.substr(0, 300);
    EXPECT_NE(download.find("Content-Disposition: attachment; filename=\"front-"),
              std::string::npos);
    WriteFile(dir / "segment.mp4", download.substr(download.find("\r\n\r\n") + 4));
    const std::string probe = "ffprobe -v error -of csv=p=0 -select_streams v:0 -show_entries "
                              "stream=codec_name,width,height " +
                              (dir / "segment.mp4").string() + " > " + (dir / "probe").string();
    EXPECT_EQ(std::system(probe.c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "probe"), "h264,640,360\n");

    // The camera by its name wherever it appears, its ID beside it: its
    // card, the streams table, the frame rate plot, the metrics, a route.
    const std::string id = browser.Eval("document.querySelector('.camera').dataset.camera");
    EXPECT_EQ(browser.Eval("document.querySelector('.camera .id').textContent"), id);
    EXPECT_EQ(browser.Eval("document.querySelector('#streams tr[data-source=\\'" + id +
                           "\\'] td').textContent"),
              "front " + id);
    EXPECT_EQ(browser.Eval("document.querySelector('#plot-fps polyline').dataset.name"),
              "front (" + id + ")");
    EXPECT_EQ(HttpGet(port, "/cameras/front/picture.jpg").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(HttpGet(port, "/cameras/nobody/picture.jpg").rfind("HTTP/1.1 404", 0), 0u);

    // Every family of the cameras and the recorder, with segments written.
    const std::string metrics = HttpGet(port, "/metrics");
    EXPECT_NE(metrics.find("vudezova_camera_frames_admitted_total{camera=\"front\",source=\"" + id +
                           "\",name=\"front\"}"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("vudezova_stream_frames_total{source=\"" + id + "\",name=\"front\"}"),
              std::string::npos);
    EXPECT_NE(metrics.find("vudezova_recorder_segments_written_total "), std::string::npos);
    CheckMetrics(dir.path(), metrics);

    if (const char* shot = std::getenv("VDZ_STATUS_SCREENSHOT")) {
        std::this_thread::sleep_for(2500ms); // a full rate window and a few plot points
        WriteFile(shot, browser.Screenshot());
    }
    core.CloseStdin();
    EXPECT_EQ(core.Wait(60s), 0) << core.Stderr();
}

// A port that is taken is no reason to stop the core: the plugin's open
// code says so in the inventory.
TEST(StatusPage, APortInUseShowsAsItsOpenCode) {
    TempDir dir;
    // SOCK_CLOEXEC keeps the started core from inheriting the socket, so the port is held by this
    // process alone.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so the kernel picks a free one; getsockname below reads it back
    // for the configuration.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket must listen, not just be bound: on Linux a listening socket blocks a second bind
    // even if both sides set SO_REUSEADDR.
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const fs::path exe = InstallCore(dir.path());
    InstallPlugin("status-page", dir.path());
    WriteFile(dir / "status-page.conf", "port = " + std::to_string(ntohs(a.sin_port)) + "\n");
    // No CloseStdin follows here: the core is expected to end on its own.
    std::unique_ptr<Child> pCore = StartCore(exe, false);
    Child& core = *pCore;
    EXPECT_EQ(core.Wait(60s), 0) << core.Stderr();
    // The port stays taken until the core has ended, so the plugin cannot get it at any moment of
    // the run.
    close(holder);
    // Opened with code 1 means the plugin was loaded and its open call made, and that the failure
    // was reported through the code.
    EXPECT_NE(ReadFile(dir / "plugins.xml")
                  .find("Filename=\"status-page.so\" Opened=\"1\" OpenCode=\"1\""),
              std::string::npos)
        << ReadFile(dir / "plugins.xml");
}

} // namespace
