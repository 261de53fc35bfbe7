// A camera served by a real RTSP server on loopback, recorded through the
// real core; the server stops for a few seconds and comes back: the outage
// is logged once, and recording resumes in a new segment that starts with
// a key frame.
#include "mediatest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace mediatest;
using namespace std::chrono_literals;

namespace {

// Gives null unless the server prints "ready" within 20 s, so callers must test the result before
// use. The test calls it twice with one port, which keeps the camera's configured URL valid after
// the restart.
std::unique_ptr<vdztest::Child> StartServer(int port) {
    auto server = std::make_unique<vdztest::Child>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(VDZ_MEDIA_SCRIPTS) + "/rtsp_server.py",
                                 std::to_string(port)});
    if (!server->WaitForStdout("ready", 20s))
        return nullptr;
    return server;
}

TEST(MediaRtsp, RecordingResumesInANewSegmentAfterTheServerComesBack) {
    int port = vdztest::FreeLoopbackPort();
    auto server = StartServer(port);
    ASSERT_TRUE(server) << "the RTSP server did not start";
    vdztest::TempDir dir;
    CMediaCore core(dir.path() / "core");
    core.Conf("media-source",
              "cameras = door\ndoor.url = rtsp://127.0.0.1:" + std::to_string(port) +
                  "/cam\ndoor.transport = tcp\ndoor.retry_min_ms = 300\n"
                  "door.retry_max_ms = 1000\ndoor.timeout_ms = 3000\n");
    // Short segments keep the waits for a recorder line well inside their 30 s limits.
    core.Conf("media-recorder", "segment_seconds = 2\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera door: streaming rtsp://", 1, 30s)) << core.Output();
    ASSERT_TRUE(core.WaitFor("media recorder: segment", 1, 30s)) << core.Output();

    // SIGKILL cannot be handled, so the server gets no chance to end the session in an orderly
    // way. Waiting for its exit comes before the port is used again.
    server->Kill(SIGKILL);
    server->Wait(10s);
    ASSERT_TRUE(core.WaitFor("camera door: lost", 1, 20s)) << core.Output();
    // Read only once the loss has been logged, so a segment that starts later than this cannot
    // belong to the first connection.
    const int64_t outageUs = ox::media::NowWallUs();
    std::this_thread::sleep_for(3s); // several attempts fail meanwhile
    server = StartServer(port);
    ASSERT_TRUE(server) << "the RTSP server did not come back";
    ASSERT_TRUE(core.WaitFor("camera door: streaming again after", 1, 30s)) << core.Output();
    // Counted after the reconnection is logged: with 3 recorder lines so far, the next wait needs
    // a 4th.
    const int closedBefore = core.Count("media recorder: segment");
    ASSERT_TRUE(core.WaitFor("media recorder: segment", closedBefore + 1, 30s)) << core.Output();
    // The core stops before the server does; the other order could log a second loss and upset the
    // count of one below.
    ASSERT_EQ(core.Stop(), 0);
    server->Kill(SIGTERM);
    server->Wait(10s);

    // One report for the outage, not one per attempt.
    EXPECT_EQ(core.Count("camera door: lost"), 1) << core.Output();
    EXPECT_EQ(core.Count("camera door: cannot open"), 0) << core.Output();
    auto docs = core.Catalogue("door");
    ASSERT_GE(docs.size(), 2u);
    bool resumed = false;
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.file);
        Probe seg = ProbeFile(core.Dir() / "recordings" / "door" / doc.file);
        ASSERT_TRUE(seg.ok);
        EXPECT_EQ(seg.codec, "h264");
        EXPECT_EQ(seg.width, 160);
        ASSERT_FALSE(seg.packets.empty());
        EXPECT_TRUE(seg.packets.front().key);
        EXPECT_EQ(seg.packets.size(), doc.frames);
        // One segment that starts after the outage is enough; the earlier ones leave the flag as
        // it is.
        resumed |= doc.startUs > outageUs;
    }
    EXPECT_TRUE(resumed) << "no segment after the outage";
    auto source = core.Stats("media-source");
    EXPECT_EQ(source["door.generations"], "2");
    EXPECT_EQ(source["door.refused_no_stream"], "0");
}

} // namespace
