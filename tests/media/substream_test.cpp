// A camera with a main and a smaller stream from a real RTSP server on
// loopback, through the real core with the recorder, the motion detector
// and the live view: the smaller stream is a source of its own tied to its
// camera, the detector decodes it (and not the main stream) for the
// camera's events, the live view offers it, and the recorder leaves it out
// unless told to record it. Bad sub-stream settings get one line each.
#include "integtest.h"
#include "mediatest.h"
#include "motiondoc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using namespace mediatest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kDoor = 0x00530001, kDoorSub = kDoor + 0x8000;

std::string Lines(const fs::path& file, const std::string& has) {
    std::istringstream in(vdztest::ReadFile(file));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(has) != std::string::npos)
            out += line.substr(line.find(' ') + 1) + "\n";
    return out;
}

TEST(MediaSubStream, DetectedOnTheSmallStreamOfferedLiveAndRecordedOnlyWhenAsked) {
    const int rtspPort = vdztest::FreeLoopbackPort();
    vdztest::Child server({"/usr/bin/python3", std::string(VDZ_MEDIA_SCRIPTS) + "/rtsp_server.py",
                           std::to_string(rtspPort), "--sub"});
    ASSERT_TRUE(server.WaitForStdout("ready", 20s)) << "the RTSP server did not start";
    const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(rtspPort);
    const std::string longName(28, 'l');
    for (const bool record : {false, true}) {
        SCOPED_TRACE(record ? "record_sub = 1" : "record_sub = 0");
        vdztest::TempDir dir;
        CMediaCore core(dir.path() / "core");
        for (const char* plugin : {"media-motion.so", "live-view.so"})
            fs::copy_file(fs::path(VDZ_MEDIA_DIR) / plugin, core.Dir() / "plugins" / plugin);
        vdztest::InstallFixture("fx_motion_watch", core.Dir(), "motion-watch.so");
        const int livePort = vdztest::FreeLoopbackPort();
        // door: main and sub; longName's sub-stream name would be too long;
        // yard's sub-stream asks for door's ID.
        core.Conf("media-source", "cameras = door," + longName + ",yard\ndoor.url = " + rtsp +
                                      "/cam\ndoor.sub_url = " + rtsp + "/sub\ndoor.record_sub = " +
                                      (record ? "1" : "0") + "\n" + longName + ".url = " + rtsp +
                                      "/cam\n" + longName + ".sub_url = " + rtsp +
                                      "/sub\nyard.url = " + rtsp + "/cam\nyard.sub_url = " + rtsp +
                                      "/sub\nyard.sub_id = " + std::to_string(kDoor) + "\n");
        core.Conf("media-recorder", "segment_seconds = 2\n");
        core.Conf("media-export", "segment = 0\n");
        core.Conf("media-motion", "cameras = door\nquiet_seconds = 1\n");
        core.Conf("live-view", "port = " + std::to_string(livePort) + "\n");
        core.Start();
        ASSERT_TRUE(core.WaitFor("camera door-sub: streaming rtsp://", 1, 30s)) << core.Output();
        ASSERT_TRUE(core.WaitFor("media motion: camera door: motion from", 1, 30s))
            << core.Output();
        ASSERT_TRUE(core.WaitFor("media recorder: segment", 2, 30s)) << core.Output();
        std::string live;
        EXPECT_TRUE(vdztest::WaitUntil(
            [&] {
                live = integtest::HttpGet(livePort, "/live.json");
                return live.find("\"door-sub\"") != std::string::npos &&
                       live.find("\"door\"") != std::string::npos;
            },
            20s))
            << live;
        ASSERT_EQ(core.Stop(), 0);
        const std::string& log = core.Output();

        EXPECT_EQ(core.Count("media source: camera " + longName + ": no sub-stream: " + longName +
                             "-sub would be longer than 31"),
                  1)
            << log;
        EXPECT_EQ(core.Count("media source: camera yard: no sub-stream: the name yard-sub or the "
                             "ID " +
                             std::to_string(kDoor) + " is taken"),
                  1)
            << log;
        EXPECT_EQ(core.Count("camera " + longName + "-sub:"), 0) << log;
        EXPECT_EQ(core.Count("media motion: camera door: analysed on its sub-stream door-sub"), 1)
            << log;
        EXPECT_EQ(core.Count("media motion: camera door: its main stream is not analysed: its "
                             "sub-stream is"),
                  1)
            << log;

        // The camera documents tie the two streams both ways.
        const fs::path watch = core.Dir() / "camera-watch.jsonl";
        EXPECT_NE(Lines(watch, "\"name\":\"door\"")
                      .find("{\"camera\":" + std::to_string(kDoor) +
                            ",\"sub\":" + std::to_string(kDoorSub) + ",\"name\":\"door\""),
                  std::string::npos)
            << vdztest::ReadFile(watch);
        EXPECT_NE(Lines(watch, "\"name\":\"door-sub\"")
                      .find("{\"camera\":" + std::to_string(kDoorSub) +
                            ",\"main\":" + std::to_string(kDoor) + ",\"name\":\"door-sub\""),
                  std::string::npos)
            << vdztest::ReadFile(watch);
        EXPECT_EQ(Lines(watch, "\"name\":\"yard\"").find("\"sub\""), std::string::npos);

        // The event is the camera's, of a picture of the smaller stream.
        {
            ox::media::MotionDoc start;
            const std::string first =
                Lines(core.Dir() / "motion-watch.jsonl", "\"state\":\"start\"");
            ASSERT_TRUE(ox::media::FromJson(first.substr(0, first.find('\n')), start)) << first;
            EXPECT_EQ(start.camera, kDoor);
            EXPECT_EQ(start.name, "door");
            const fs::path doorDir = core.Dir() / "recordings" / "door";
            EXPECT_EQ(start.dir, fs::absolute(doorDir).lexically_normal().string());
            ASSERT_FALSE(start.snapshot.empty());
            Probe snap = ProbeFile(doorDir / start.snapshot);
            ASSERT_TRUE(snap.ok);
            EXPECT_EQ(snap.width, 128);
            EXPECT_EQ(snap.height, 72);
        }

        // The main stream is recorded; the smaller one only when asked, as
        // a camera of its own.
        const auto main = core.Catalogue("door");
        ASSERT_FALSE(main.empty());
        EXPECT_EQ(ProbeFile(core.Dir() / "recordings" / "door" / main[0].file).width, 160);
        const auto sub = core.Catalogue("door-sub");
        EXPECT_EQ(fs::exists(core.Dir() / "recordings" / "door-sub"), record);
        if (record) {
            ASSERT_FALSE(sub.empty());
            EXPECT_EQ(sub[0].camera, kDoorSub);
            EXPECT_EQ(ProbeFile(core.Dir() / "recordings" / "door-sub" / sub[0].file).width, 128);
        }
    }
    server.Kill(SIGTERM);
    server.Wait(10s);
}

} // namespace
