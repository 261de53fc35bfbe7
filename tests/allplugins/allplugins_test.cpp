// Every plugin of the project in one real core, console run: each exports
// all eight entry points and opens with its settings, so the core's log
// (standard error in this run) holds no error, and the run ends with 0.
// FFmpeg's complaints about a damaged stream reach the bus as log lines
// naming the camera, a bounded number of them, and never standard error.
#include "integtest.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using namespace vdztest;
using namespace std::chrono_literals;

std::vector<fs::path> ProjectPlugins() {
    std::vector<fs::path> plugins;
    std::istringstream dirs(VDZ_PLUGIN_DIRS);
    for (std::string dir; std::getline(dirs, dir, ':');)
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".so")
                plugins.push_back(e.path());
    return plugins;
}

TEST(AllPlugins, StartAndStopLogNoError) {
    TempDir dir;
    const fs::path exe = InstallCore(dir.path());
    fs::create_directories(dir / "plugins");
    const std::vector<fs::path> plugins = ProjectPlugins();
    ASSERT_GE(plugins.size(), 9u) << "the samples and the integrations";
    for (const fs::path& p : plugins)
        fs::copy_file(p, dir / "plugins" / p.filename());
    // Loopback ports nothing listens on: the page serves, the bridge retries.
    WriteFile(dir / "status-page.conf",
              "address = 127.0.0.1\nport = " + std::to_string(FreeLoopbackPort()) + "\n");
    WriteFile(dir / "mqtt-bridge.conf",
              "host = 127.0.0.1\nport = " + std::to_string(FreeLoopbackPort()) + "\n");
    WriteFile(dir / "live-view.conf", "port = " + std::to_string(FreeLoopbackPort()) + "\n");

    Child core({exe.string(), "-d"}, {fs::path("/"), {}, false});
    ASSERT_TRUE(core.WaitForStdout("press any key", 30s)) << core.Stdout() << core.Stderr();
    // Past the first scheduler passes and the plugins' first reports.
    ASSERT_TRUE(core.WaitForStdout("settings:", 10s)) << core.Stdout();
    std::this_thread::sleep_for(1500ms);
    core.WriteStdin("\n");
    ASSERT_EQ(core.Wait(60s), 0) << core.Stdout() << core.Stderr();

    std::istringstream err(core.Stderr());
    for (std::string line; std::getline(err, line);)
        EXPECT_EQ(line.find("Error:"), std::string::npos) << line;
    for (const fs::path& p : plugins)
        EXPECT_NE(core.Stdout().find(p.filename().string() + " (0x"), std::string::npos)
            << p.filename() << " not in the inventory\n"
            << core.Stdout();
}

#if VDZ_HAVE_MEDIA
TEST(AllPlugins, FfmpegLinesGoToTheBusNamedAndBounded) {
    TempDir dir;
    const fs::path exe = InstallCore(dir.path());
    fs::create_directories(dir / "plugins");
    for (const fs::path& p : ProjectPlugins())
        if (p.filename() == "media-source.so" || p.filename() == "console.so")
            fs::copy_file(p, dir / "plugins" / p.filename());
    // An H.264 stream with every 97th byte damaged: the decoder that reads
    // its parameters complains many times a second.
    const fs::path clip = dir / "clip.h264";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                           "-c:v libx264 -g 25 -f h264 '" +
                           clip.string() + "'")
                              .c_str()),
              0);
    std::string bytes = ReadFile(clip);
    for (size_t i = 200; i < bytes.size(); i += 97)
        bytes[i] = char(bytes[i] ^ 0x5a);
    WriteFile(clip, bytes);
    WriteFile(dir / "media-source.conf",
              "cameras = yard\nyard.url = " + clip.string() + "\nyard.format = h264\n");

    Child core({exe.string(), "-d"}, {fs::path("/"), {}, false});
    ASSERT_TRUE(core.WaitForStdout("FFmpeg", 20s)) << core.Stdout() << core.Stderr();
    std::this_thread::sleep_for(3s);
    core.WriteStdin("\n");
    ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();

    int lines = 0;
    std::istringstream out(core.Stdout());
    for (std::string line; std::getline(out, line);)
        if (line.find("] FFmpeg ") != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find("(camera yard): "), std::string::npos) << line;
        }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 10) << "at most ten in ten seconds\n" << core.Stdout();
    EXPECT_EQ(core.Stderr().find("decoding"), std::string::npos) << core.Stderr();
    EXPECT_EQ(core.Stderr().find("h264"), std::string::npos) << core.Stderr();
}
// The README's first command as CI runs it, on this build: no terminal on
// its standard input, so the demo records for the time given and ends by
// itself; while it runs it names the live view, the motion event of its
// clip's box and the URLs of the event's snapshot and clip, which the live
// view serves by the camera's name.
TEST(AllPlugins, TheDemoShowsItsEventAndServesItsUrls) {
    TempDir dir;
    const int live = FreeLoopbackPort(), status = FreeLoopbackPort();
    Child demo({"bash", VDZ_SOURCE_DIR "/scripts/demo.sh"},
               {fs::path("/"),
                {"VDZ_DEMO_BUILD=" VDZ_BUILD_DIR, "VDZ_RUNTIME=" + (dir / "runtime").string(),
                 "VDZ_DEMO_SECONDS=12", "VDZ_LIVE_PORT=" + std::to_string(live),
                 "VDZ_STATUS_PORT=" + std::to_string(status)},
                true});
    const std::string base = "http://127.0.0.1:" + std::to_string(live);
    ASSERT_TRUE(demo.WaitForStdout("live view:   " + base + "/", 60s)) << demo.Stdout();
    ASSERT_TRUE(demo.WaitForStdout("  clip:     ", 30s)) << demo.Stdout() << demo.Stderr();
    // Within the run: the snapshot and the clip, by the URLs printed.
    auto printed = [&](const std::string& label) {
        const std::string& out = demo.Stdout();
        const size_t at = out.find(label);
        const size_t from = at == std::string::npos ? at : out.find(base, at);
        return from == std::string::npos
                   ? std::string()
                   : out.substr(from + base.size(), out.find('\n', from) - from - base.size());
    };
    ASSERT_TRUE(demo.WaitForStdout("download=1\n", 5s));
    const std::string snapshot = integtest::HttpGet(live, printed("  snapshot: "));
    EXPECT_EQ(snapshot.rfind("HTTP/1.1 200", 0), 0u) << snapshot.substr(0, 200);
    EXPECT_NE(snapshot.find("\r\n\r\n\xff\xd8\xff"), std::string::npos) << "a JPEG";
    const std::string clip = integtest::HttpGet(live, printed("  clip:     "));
    EXPECT_EQ(clip.rfind("HTTP/1.1 200", 0), 0u) << clip.substr(0, 200);
    EXPECT_NE(clip.find("Content-Disposition: attachment"), std::string::npos);
    EXPECT_NE(clip.find("ftyp"), std::string::npos);
    ASSERT_EQ(demo.Wait(120s), 0) << demo.Stdout() << demo.Stderr();
    EXPECT_NE(demo.Stdout().find("the event and its files"), std::string::npos) << demo.Stdout();
    EXPECT_NE(demo.Stdout().find("motion event: camera camera from "), std::string::npos);
    EXPECT_EQ(demo.Stderr().find("Error:"), std::string::npos) << demo.Stderr();
}
#endif

} // namespace
