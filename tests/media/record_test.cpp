// Cameras playing clips made here by the ffmpeg command, through the real
// core into segments, each segment read back by ffprobe: codec and size as
// the clip, a key frame first, durations within the setting plus one
// key-frame interval, every admitted frame recorded once, the clip's time
// line unbroken across segments; and the export of a segment read back as
// the same frames.
#include "mediatest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

using namespace mediatest;

namespace {

struct ClipCase {
    const char* name;
    std::vector<std::string> args;
    const char* codec;
    double gopSeconds;
};

const ClipCase kClips[] = {
    {"plain",
     {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-sc_threshold", "0"},
     "h264",
     2.0},
    {"bframes",
     {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50", "-sc_threshold", "0"},
     "h264",
     2.0},
    {"hevc",
     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
      "keyint=50:min-keyint=50:scenecut=0:log-level=error"},
     "hevc",
     2.0},
    {"oddgop",
     {"-c:v", "libx264", "-preset", "ultrafast", "-g", "37", "-keyint_min", "37", "-sc_threshold",
      "0"},
     "h264",
     1.48},
};
constexpr double kClipSeconds = 5;
constexpr int kSegmentSeconds = 2;

// Checks one camera's recording against its clip.
void CheckRecording(CMediaCore& core, const ClipCase& clip, const Probe& input, uint64_t admitted,
                    uint64_t recordedByCamera) {
    SCOPED_TRACE(clip.name);
    std::vector<ox::media::SegmentDoc> docs = core.Catalogue(clip.name);
    ASSERT_GE(docs.size(), 2u);
    EXPECT_EQ(admitted, input.packets.size());
    EXPECT_EQ(recordedByCamera, admitted);
    uint64_t frames = 0;
    std::vector<Packet> joined; // the segments' packets on the clip's time line
    const double frame = 1.0 / 25;
    for (size_t i = 0; i < docs.size(); ++i) {
        const auto& doc = docs[i];
        SCOPED_TRACE(doc.file);
        Probe seg = ProbeFile(core.Dir() / "recordings" / clip.name / doc.file);
        ASSERT_TRUE(seg.ok);
        EXPECT_EQ(seg.codec, clip.codec);
        EXPECT_EQ(seg.width, input.width);
        EXPECT_EQ(seg.height, input.height);
        ASSERT_FALSE(seg.packets.empty());
        EXPECT_TRUE(seg.packets.front().key);
        EXPECT_EQ(seg.packets.size(), doc.frames);
        EXPECT_EQ(fs::file_size(core.Dir() / "recordings" / clip.name / doc.file), doc.bytes);
        double duration = seg.End() - seg.Start();
        EXPECT_LE(duration, kSegmentSeconds + clip.gopSeconds + frame / 2);
        if (i + 1 < docs.size()) {
            EXPECT_GE(duration, kSegmentSeconds - frame / 2);
        }
        EXPECT_NEAR((doc.endUs - doc.startUs) / 1e6, duration, 0.002);
        if (i > 0) {
            EXPECT_EQ(doc.startUs, docs[i - 1].endUs) << "a gap or overlap between segments";
        }
        double offset = (doc.startUs - docs[0].startUs) / 1e6 - seg.packets.front().dts;
        for (Packet p : seg.packets) {
            p.pts += offset;
            p.dts += offset;
            joined.push_back(p);
        }
        frames += doc.frames;
    }
    EXPECT_EQ(frames, admitted);
    ASSERT_EQ(joined.size(), input.packets.size());
    const double shift = input.packets.front().dts - joined.front().dts;
    for (size_t i = 0; i < joined.size(); ++i) {
        EXPECT_EQ(joined[i].key, input.packets[i].key) << "packet " << i;
        EXPECT_NEAR(joined[i].pts + shift, input.packets[i].pts, 0.0015) << "packet " << i;
        EXPECT_NEAR(joined[i].dts + shift, input.packets[i].dts, 0.0015) << "packet " << i;
    }
}

TEST(MediaRecording, ClipsOfEveryKindAreRecordedIntoSegmentsAndExported) {
    vdztest::TempDir dir;
    CMediaCore core(dir.path() / "core");
    std::string cameras, sources;
    std::map<std::string, Probe> inputs;
    for (const ClipCase& clip : kClips) {
        fs::path file = dir.path() / (std::string(clip.name) + ".mp4");
        ASSERT_TRUE(MakeClip(file, clip.args, kClipSeconds)) << clip.name;
        inputs[clip.name] = ProbeFile(file);
        ASSERT_TRUE(inputs[clip.name].ok);
        cameras += std::string(cameras.empty() ? "" : ",") + clip.name;
        sources += std::string(clip.name) + ".url = " + file.string() + "\n";
    }
    core.Conf("media-source", "cameras = " + cameras + "\n" + sources);
    core.Conf("media-recorder", "segment_seconds = " + std::to_string(kSegmentSeconds) + "\n");
    // The first camera's first segment, played back and exported; the
    // camera named as media-source.conf names it.
    core.Conf("media-export", std::string("camera = ") + kClips[0].name + "\nsegment = 1\n");
    core.Start();
    for (const ClipCase& clip : kClips)
        ASSERT_TRUE(core.WaitFor(std::string("camera ") + clip.name + ": end of")) << core.Output();
    ASSERT_TRUE(core.WaitFor("media export: playback ended: complete")) << core.Output();
    ASSERT_EQ(core.Stop(), 0);

    auto source = core.Stats("media-source");
    auto recorder = core.Stats("media-recorder");
    EXPECT_EQ(recorder["lost"], "0");
    EXPECT_EQ(recorder["dropped"], "0");
    for (size_t i = 0; i < std::size(kClips); ++i) {
        const std::string name = kClips[i].name;
        EXPECT_EQ(source[name + ".refused_no_stream"], "0");
        EXPECT_EQ(source[name + ".generations"], "1");
        uint64_t admitted = std::stoull(source[name + ".admitted"]);
        uint64_t recorded =
            std::stoull(recorder["camera." + std::to_string(0x00530001 + i) + ".frames"]);
        CheckRecording(core, kClips[i], inputs[name], admitted, recorded);
    }

    // The export holds the same frames as the segment it came from.
    auto exported = core.Stats("media-export");
    ASSERT_EQ(exported["files"], "1");
    Probe out = ProbeFile(core.Dir() / exported["file"]);
    auto docs = core.Catalogue(kClips[0].name);
    ASSERT_FALSE(docs.empty());
    Probe seg = ProbeFile(core.Dir() / "recordings" / kClips[0].name / docs[0].file);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.codec, seg.codec);
    ASSERT_EQ(out.packets.size(), seg.packets.size());
    for (size_t i = 0; i < out.packets.size(); ++i) {
        EXPECT_EQ(out.packets[i].key, seg.packets[i].key) << i;
        EXPECT_DOUBLE_EQ(out.packets[i].pts, seg.packets[i].pts) << i;
        EXPECT_DOUBLE_EQ(out.packets[i].dts, seg.packets[i].dts) << i;
    }
}

// One camera recorded in three runs: a looping clip (segments across a
// stream restart), the same clip again after a pause (a gap), then a clip of
// another size. Its whole range exported: the first two runs in one file
// whose time stamps run on across segments and keep the gap, the third in a
// second file, both named after their first packet; every frame present,
// key frame first, and every frame decodes.
TEST(MediaRecording, ARangeIsExportedIntoOneFileForEachStream) {
    vdztest::TempDir dir;
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast",     "-bf",
                                           "0",    "-g",      "25",      "-sc_threshold", "0"};
    std::vector<std::string> large = h264;
    large.insert(large.end(), {"-vf", "scale=320:240"});
    fs::path small = dir / "small.mp4", big = dir / "big.mp4";
    ASSERT_TRUE(MakeClip(small, h264, 2));
    ASSERT_TRUE(MakeClip(big, large, 2));
    CMediaCore core(dir.path() / "core");
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    const std::string camera = "cameras = lane\nlane.url = ";
    core.Conf("media-source", camera + small.string() + "\nlane.loop = 1\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("media recorder: segment", 4, 30s)) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    const size_t firstRun = core.Catalogue("lane").size();
    std::this_thread::sleep_for(1s);
    for (const fs::path& clip : {small, big}) {
        core.Conf("media-source", camera + clip.string() + "\n");
        core.Start();
        ASSERT_TRUE(core.WaitFor("camera lane: end of", 1, 30s)) << core.Output();
        ASSERT_EQ(core.Stop(), 0);
    }
    auto docs = core.Catalogue("lane");
    ASSERT_GT(docs.size(), firstRun + 1);
    uint64_t smallFrames = 0, bigFrames = 0, beforeGap = 0;
    size_t firstBig = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        const bool isBig =
            ProbeFile(core.Dir() / "recordings" / "lane" / docs[i].file).width == 320;
        (isBig ? bigFrames : smallFrames) += docs[i].frames;
        if (i < firstRun)
            beforeGap += docs[i].frames;
        if (isBig && firstBig == 0)
            firstBig = i;
    }
    ASSERT_GT(firstBig, firstRun);
    ASSERT_GT(docs[firstRun].startUs - docs[firstRun - 1].endUs, 900000);

    core.Conf("media-source", "");
    core.Conf("media-export", "segment = 0\ncamera = 0x00530001\nfrom = " +
                                  ox::media::IsoTime(docs.front().startUs) +
                                  "\nto = " + ox::media::IsoTime(docs.back().endUs + 1000) + "\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("media export: playback ended: complete")) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    EXPECT_EQ(core.Count("media export: the stream changes to h264 320x240"), 1) << core.Output();
    auto stats = core.Stats("media-export");
    ASSERT_EQ(stats["files"], "2") << core.Output();
    EXPECT_EQ(std::stoull(stats["frames"]), smallFrames + bigFrames);
    std::vector<std::string> files;
    std::istringstream lines(vdztest::ReadFile(core.Dir() / "media-export.stats"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("file=", 0) == 0)
            files.push_back(line.substr(5));
    ASSERT_EQ(files.size(), 2u);
    const struct {
        size_t doc;
        uint64_t frames;
        int width;
    } expected[] = {{0, smallFrames, 160}, {firstBig, bigFrames, 320}};
    for (size_t f = 0; f < 2; ++f) {
        SCOPED_TRACE(files[f]);
        EXPECT_EQ(fs::path(files[f]).filename().string(),
                  "lane-" + ox::media::FileStamp(docs[expected[f].doc].startUs) + ".mp4");
        fs::path file = core.Dir() / files[f];
        Probe out = ProbeFile(file);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, expected[f].width);
        ASSERT_EQ(out.packets.size(), expected[f].frames);
        EXPECT_TRUE(out.packets.front().key);
        for (size_t i = 1; i < out.packets.size(); ++i)
            ASSERT_GT(out.packets[i].dts, out.packets[i - 1].dts) << "packet " << i;
        if (f == 0) { // after the pause, as far on as the wall clock says
            EXPECT_NEAR(out.packets[beforeGap].dts - out.packets[0].dts,
                        (docs[firstRun].startUs - docs[0].startUs) / 1e6, 0.002);
        }
        EXPECT_EQ(DecodedFrames(file), long(expected[f].frames));
    }
}

// A camera whose stream carries its parameter sets only in band, joined in
// the middle of a key-frame interval and opened with a short probe (as for
// low latency): the demuxer gives no parameters and no picture size. They
// are taken from the first key frame: the segments play, every frame decodes.
TEST(MediaRecording, ParametersSentOnlyInBandAreTakenFromTheFirstKeyFrame) {
    vdztest::TempDir dir;
    fs::path whole = dir / "whole.ts", joined = dir / "joined.ts";
    ASSERT_TRUE(MakeClip(whole,
                         {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50",
                          "-sc_threshold", "0"},
                         4));
    // From a transport packet a quarter in: the first key frame is 2 s on.
    std::string bytes = vdztest::ReadFile(whole);
    vdztest::WriteFile(joined, bytes.substr(bytes.size() / 188 / 4 * 188));
    const std::string probe =
        RunProgram({"ffprobe", "-v", "quiet", "-probesize", "32", "-analyzeduration", "0",
                    "-show_streams", joined.string()});
    ASSERT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    ASSERT_NE(probe.find("width=0"), std::string::npos) << "the demuxer knows the size";
    ASSERT_EQ(probe.find("extradata_size="), std::string::npos) << "the demuxer has parameters";

    CMediaCore core(dir.path() / "core");
    core.Conf("media-source", "cameras = porch\nporch.url = " + joined.string() +
                                  "\nporch.options = probesize=32,analyzeduration=0\n");
    core.Conf("media-recorder", "segment_seconds = 60\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera porch: end of", 1, 30s)) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    EXPECT_EQ(core.Count("camera porch: took its codec parameters from its stream: h264 160x120"),
              1)
        << core.Output();
    auto source = core.Stats("media-source");
    auto docs = core.Catalogue("porch");
    ASSERT_EQ(docs.size(), 1u) << core.Output();
    fs::path file = core.Dir() / "recordings" / "porch" / docs[0].file;
    Probe seg = ProbeFile(file);
    ASSERT_TRUE(seg.ok);
    EXPECT_EQ(seg.codec, "h264");
    EXPECT_EQ(seg.width, 160);
    EXPECT_EQ(seg.height, 120);
    ASSERT_EQ(seg.packets.size(), 50u);
    EXPECT_EQ(std::to_string(seg.packets.size()), source["porch.admitted"]);
    EXPECT_TRUE(seg.packets.front().key);
    EXPECT_EQ(DecodedFrames(file), 50);
}

} // namespace
