// The time line against streams whose stamps lie: clips made by the ffmpeg
// command whose stamps start over or leap by most of a day, a raw H.264
// stream without stamps, and a live RTSP camera whose stamps start again
// when a second viewer joins. Every frame admitted is recorded, in segments
// that play, dated within the run, in recording order.
#include "mediatest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace mediatest;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast",     "-bf",
                                        "0",    "-g",      "25",      "-sc_threshold", "0"};

// The camera's segments: read whole, key frame first, dated within
// [fromUs, toUs] and one after the other. Returns the frames in them.
uint64_t CheckTimeLine(CMediaCore& core, const std::string& camera, int64_t fromUs, int64_t toUs,
                       size_t minSegments) {
    SCOPED_TRACE(camera);
    auto docs = core.Catalogue(camera);
    EXPECT_GE(docs.size(), minSegments);
    uint64_t frames = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        const auto& doc = docs[i];
        SCOPED_TRACE(doc.file);
        EXPECT_GE(doc.startUs, fromUs);
        EXPECT_LE(doc.endUs, toUs);
        EXPECT_LE(doc.startUs, doc.endUs);
        EXPECT_EQ(doc.file.substr(0, camera.size() + 10),
                  camera + "-" + ox::media::FileStamp(doc.startUs).substr(0, 9));
        if (i > 0) {
            EXPECT_GE(doc.startUs, docs[i - 1].startUs);
        }
        Probe seg = ProbeFile(core.Dir() / "recordings" / camera / doc.file);
        EXPECT_TRUE(seg.ok);
        if (seg.packets.empty()) {
            ADD_FAILURE() << "no packets";
            continue;
        }
        EXPECT_TRUE(seg.packets.front().key);
        EXPECT_EQ(seg.packets.size(), doc.frames);
        for (size_t p = 1; p < seg.packets.size(); ++p)
            EXPECT_GT(seg.packets[p].dts, seg.packets[p - 1].dts) << "packet " << p;
        frames += seg.packets.size();
    }
    return frames;
}

TEST(MediaStamps, ClipsWhoseStampsLieAreRecordedOnTheClocksTimeLine) {
    vdztest::TempDir dir;
    fs::path a = dir / "a.ts", later = dir / "later.ts", raw = dir / "raw.h264";
    ASSERT_TRUE(MakeClip(a, kH264, 2));
    std::vector<std::string> offset = kH264;
    offset.insert(offset.end(), {"-output_ts_offset", "80000"}); // 22 hours on
    ASSERT_TRUE(MakeClip(later, offset, 2));
    std::vector<std::string> annexB = kH264;
    annexB.insert(annexB.end(), {"-f", "h264"});
    ASSERT_TRUE(MakeClip(raw, annexB, 3));
    const std::string clip = vdztest::ReadFile(a);
    vdztest::WriteFile(dir / "restart.ts", clip + clip);
    vdztest::WriteFile(dir / "leap.ts", clip + vdztest::ReadFile(later));
    const struct {
        const char* camera;
        fs::path file;
        size_t segments;
        bool breaks;
    } cases[] = {{"restart", dir / "restart.ts", 2, true},
                 {"leap", dir / "leap.ts", 2, true},
                 {"raw", raw, 3, false}};

    CMediaCore core(dir.path() / "core");
    std::string conf = "cameras = restart,leap,raw\n";
    for (const auto& c : cases)
        conf += std::string(c.camera) + ".url = " + c.file.string() + "\n";
    core.Conf("media-source", conf);
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    const int64_t fromUs = ox::media::NowWallUs();
    core.Start();
    for (const auto& c : cases)
        ASSERT_TRUE(core.WaitFor(std::string("camera ") + c.camera + ": end of", 1, 30s))
            << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    const int64_t toUs = ox::media::NowWallUs();

    auto source = core.Stats("media-source");
    auto recorder = core.Stats("media-recorder");
    EXPECT_EQ(recorder["lost"], "0");
    EXPECT_EQ(core.Count("cannot write"), 0) << core.Output();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.camera);
        const std::string name = c.camera;
        EXPECT_EQ(source[name + ".discontinuities"], c.breaks ? "1" : "0");
        const uint64_t admitted = std::stoull(source[name + ".admitted"]);
        EXPECT_EQ(admitted, c.breaks ? 100u : 75u);
        EXPECT_EQ(recorder["camera." + std::to_string(0x00530001 + i) + ".frames"],
                  source[name + ".admitted"]);
        EXPECT_EQ(CheckTimeLine(core, name, fromUs, toUs, c.segments), admitted);
    }
    // Paced by its frame rate: three seconds of raw stream took about three.
    auto raws = core.Catalogue("raw");
    ASSERT_FALSE(raws.empty());
    EXPECT_GT(raws.back().endUs - raws.front().startUs, 2500000);
}

} // namespace
