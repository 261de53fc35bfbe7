// A camera whose host name lookup never answers holds neither the stop nor
// another camera. The core runs where every lookup hangs (silent_dns.py in
// user, mount and network namespaces of its own: a name server on its own
// loopback that takes every query and answers none), with two such cameras
// and a clip: one whose time-out ends each lookup and retries, one whose
// time-out is far beyond the stop, so only the stop ends its lookup.
#include "mediatest.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace mediatest;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast",     "-bf",
                                        "0",    "-g",      "25",      "-sc_threshold", "0"};

// The core's command line; a cross build's goes through the emulator,
// keeping the argv[0] the core would have seen.
std::vector<std::string> CoreCommand(const fs::path& exe) {
    std::vector<std::string> argv;
#ifdef VDZ_EMULATOR
    std::stringstream emulator(VDZ_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');)
        argv.push_back(part);
    argv.insert(argv.end(), {"-0", exe.string()});
#endif
    argv.insert(argv.end(), {exe.string(), "-d"});
    return argv;
}

std::vector<std::string> InNamespaces(const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"unshare", "--user", "--map-root-user", "--mount", "--net"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

TEST(MediaLookup, AHangingLookupHoldsNeitherTheStopNorAnotherCamera) {
    int status = -1;
    RunProgram(InNamespaces({"true"}), &status);
    if (status != 0)
        GTEST_SKIP() << "no unprivileged user namespaces here: the silent name server needs them";
    vdztest::TempDir dir;
    const fs::path clip = dir / "clip.mp4", queries = dir / "queries";
    ASSERT_TRUE(MakeClip(clip, kH264, 3));
    CMediaCore core(dir.path() / "core");
    core.Conf("media-source", "cameras = retrying,waiting,clip\n"
                              "retrying.url = rtsp://retrying.hang.test:8554/cam\n"
                              "retrying.timeout_ms = 1500\n"
                              "retrying.retry_min_ms = 100\nretrying.retry_max_ms = 200\n"
                              "waiting.url = rtsp://waiting.hang.test:8554/cam\n"
                              "waiting.timeout_ms = 600000\n"
                              "clip.url = " +
                                  clip.string() + "\n");
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    vdztest::Child::Options options;
    options.cwd = core.Dir();
    options.closeStdin = false;
    std::vector<std::string> argv = {"/usr/bin/python3", VDZ_MEDIA_SCRIPTS "/silent_dns.py",
                                     queries.string()};
    const std::vector<std::string> command = CoreCommand(core.Dir() / "vuDezova");
    argv.insert(argv.end(), command.begin(), command.end());
    vdztest::Child run(InNamespaces(argv), options);
    ASSERT_TRUE(
        run.WaitForStdout("the lookup of retrying.hang.test took longer than the time-out", 30s))
        << run.Stdout() << run.Stderr();
    ASSERT_TRUE(run.WaitForStdout("camera clip: end of", 30s)) << run.Stdout();

    const auto stopping = std::chrono::steady_clock::now();
    run.WriteStdin("\n");
    ASSERT_EQ(run.Wait(60s), 0) << run.Stdout() << run.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s) << run.Stdout();

    // The lookups reached the silent server: they hung, they did not fail.
    EXPECT_GE(std::atoi(vdztest::ReadFile(queries).c_str()), 2) << run.Stdout();
    auto source = core.Stats("media-source");
    for (const char* camera : {"retrying", "waiting", "clip"})
        EXPECT_EQ(source.count(std::string(camera) + ".left_behind"), 0u) << camera;
    EXPECT_EQ(source["waiting.admitted"], "0");
    EXPECT_EQ(source["clip.admitted"], "75");
    uint64_t frames = 0;
    for (const auto& doc : core.Catalogue("clip")) {
        Probe seg = ProbeFile(core.Dir() / "recordings" / "clip" / doc.file);
        EXPECT_TRUE(seg.ok) << doc.file;
        EXPECT_EQ(seg.packets.size(), doc.frames) << doc.file;
        frames += seg.packets.size();
    }
    EXPECT_EQ(frames, 75u);
}

} // namespace
