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

// A second viewer joining the shared stream makes the camera's stamps, as
// the first viewer sees them, start again from near zero: the recording
// goes on, no frame is skipped or lost, each segment plays, and every
// segment is dated within the run, the first one too (its first key frame
// comes without stamps).
TEST(MediaRtsp, ASecondViewerJoiningLosesNoFrameAndDatesNothingOutsideTheRun) {
    int port = vdztest::FreeLoopbackPort();
    auto server = StartServer(port);
    ASSERT_TRUE(server) << "the RTSP server did not start";
    vdztest::TempDir dir;
    CMediaCore core(dir.path() / "core");
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
    core.Conf("media-source", "cameras = hall\nhall.url = " + url + "\n");
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    const int64_t fromUs = ox::media::NowWallUs();
    core.Start();
    ASSERT_TRUE(core.WaitFor("media recorder: segment", 1, 30s)) << core.Output();
    vdztest::Child viewer({"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                           "-i", url, "-t", "2", "-f", "null", "-"});
    EXPECT_EQ(viewer.Wait(30s), 0) << viewer.Stderr();
    const int closed = core.Count("media recorder: segment");
    ASSERT_TRUE(core.WaitFor("media recorder: segment", closed + 2, 30s)) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    const int64_t toUs = ox::media::NowWallUs();
    server->Kill(SIGTERM);
    server->Wait(10s);

    EXPECT_EQ(core.Count("cannot write"), 0) << core.Output();
    auto source = core.Stats("media-source");
    auto recorder = core.Stats("media-recorder");
    EXPECT_EQ(recorder["lost"], "0");
    EXPECT_EQ(recorder["skipped"], "0");
    EXPECT_EQ(source["hall.discontinuities"], "1") << core.Output();
    auto docs = core.Catalogue("hall");
    ASSERT_GE(docs.size(), 3u);
    uint64_t frames = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(docs[i].file);
        EXPECT_GE(docs[i].startUs, fromUs);
        EXPECT_LE(docs[i].endUs, toUs);
        if (i > 0) {
            EXPECT_GE(docs[i].startUs, docs[i - 1].startUs);
        }
        Probe seg = ProbeFile(core.Dir() / "recordings" / "hall" / docs[i].file);
        ASSERT_TRUE(seg.ok);
        ASSERT_FALSE(seg.packets.empty());
        EXPECT_TRUE(seg.packets.front().key);
        EXPECT_EQ(seg.packets.size(), docs[i].frames);
        frames += docs[i].frames;
    }
    EXPECT_EQ(std::to_string(frames), recorder["camera." + std::to_string(0x00530001) + ".frames"]);
    // Frames the source posts as the core closes the recorder are admitted
    // but cannot be recorded: a few at most.
    EXPECT_LE(std::stoull(source["hall.admitted"]) - frames, 5u) << core.Output();
}

} // namespace
