// The motion detector in the real core, with the media source playing
// clips made here by the ffmpeg command and the recorder beside it. Each
// clip's truth is known from how it was made: a still scene with sensor
// noise, a white box entering at 2 s and leaving at 5 s, the same box in an
// ignored zone, a fade to dark, a sudden exposure jump; all five cameras at
// once. Checked: the events on the bus and in each camera's catalogue (the
// same text), their times against the recording's time line, the changed
// area against the box, the snapshot as a JPEG showing the box, one log
// line per event and per bad setting.
#include "eventcatalogue.h"
#include "mediatest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace mediatest;
using ox::media::MotionDoc;

namespace {

constexpr double kEnter = 2, kLeave = 5; // the box's seconds in its clip
constexpr double kQuiet = 2;
constexpr double kClipSeconds = 9;
// Where the box goes: 24x24 at y 48 of 160x120, x from 8 to 152.
const ox::media::Box kPath{8 / 160.0, 48 / 120.0, 144 / 160.0, 24 / 120.0};

const char* const kBars = "smptebars=size=160x120:rate=15";
const char* const kWhite = "color=c=white:size=24x24:rate=15";
const char* const kBoxGraph =
    "[0][1]overlay=x='if(between(t,2,5),8+(t-2)*40,-100)':y=48:eval=frame,"
    "noise=alls=12:allf=t[v]";

struct Clip {
    const char* name;
    std::vector<const char*> inputs;
    const char* graph;
    int events;
};

const Clip kClips[] = {
    {"still", {kBars}, "[0]noise=alls=12:allf=t[v]", 0},
    {"box", {kBars, kWhite}, kBoxGraph, 1},
    {"ignored", {kBars, kWhite}, kBoxGraph, 0},
    {"fade", {kBars}, "[0]fade=t=out:st=1:d=6,noise=alls=12:allf=t[v]", 0},
    {"exposure",
     {kBars},
     "[0]eq=brightness=0.15:contrast=1.3:enable='gte(t,4)',noise=alls=12:allf=t[v]",
     0},
};

bool MakeMotionClip(const Clip& clip, const fs::path& out) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    for (const char* input : clip.inputs)
        argv.insert(argv.end(), {"-f", "lavfi", "-i", input});
    argv.insert(argv.end(),
                {"-filter_complex", clip.graph, "-map", "[v]", "-t", std::to_string(kClipSeconds),
                 "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "15", "-pix_fmt",
                 "yuv420p", out.string()});
    int status = -1;
    RunProgram(argv, &status);
    return status == 0 && fs::exists(out);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Luma of a JPEG decoded by the ffmpeg command, w x h.
std::string GreyPixels(const fs::path& jpeg) {
    int status = -1;
    std::string out = RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                  jpeg.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                 &status);
    return status == 0 ? out : "";
}

// Whether the picture has a bright square of the box's inside `box`.
bool BoxShownIn(const std::string& grey, int w, int h, const ox::media::Box& box) {
    const int x0 = int(box.x * w), y0 = int(box.y * h);
    const int x1 = int((box.x + box.w) * w), y1 = int((box.y + box.h) * h);
    for (int y = y0; y + 8 <= y1; ++y)
        for (int x = x0; x + 8 <= x1; ++x) {
            int sum = 0;
            for (int dy = 0; dy < 8; ++dy)
                for (int dx = 0; dx < 8; ++dx)
                    sum += uint8_t(grey[size_t(y + dy) * size_t(w) + size_t(x + dx)]);
            if (sum / 64 > 215) // the bars' white is 75 %
                return true;
        }
    return false;
}

TEST(MotionClips, EventsOfKnownClipsOnTheBusAndInTheCatalogue) {
    vdztest::TempDir dir;
    CMediaCore core(dir.path() / "core");
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "media-motion.so",
                  core.Dir() / "plugins" / "media-motion.so");
    vdztest::InstallFixture("fx_motion_watch", core.Dir(), "motion-watch.so");
    std::string cameras, sources;
    for (const Clip& clip : kClips) {
        const fs::path file = dir.path() / (std::string(clip.name) + ".mp4");
        ASSERT_TRUE(MakeMotionClip(clip, file)) << clip.name;
        cameras += std::string(cameras.empty() ? "" : ",") + clip.name;
        sources += std::string(clip.name) + ".url = " + file.string() + "\n";
    }
    core.Conf("media-source", "cameras = " + cameras + "\n" + sources);
    core.Conf("media-export", "segment = 0\n");
    core.Conf("media-motion", "quiet_seconds = 2\n"
                              "sensitivity = 500\n"
                              "ignored.ignore = 0,0.3 1,0.3 1,0.7 0,0.7\n"
                              "still.watch = 0,0 1,1\n");
    core.Start();
    for (const Clip& clip : kClips)
        ASSERT_TRUE(core.WaitFor(std::string("camera ") + clip.name + ": end of")) << core.Output();
    // The box's event has ended (at 5 s plus the quiet time) by the clips' end.
    ASSERT_TRUE(core.WaitFor("media motion: camera box: motion ended", 1, 5s)) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    const std::string& log = core.Output();

    // Bad settings: one line each, and the default.
    EXPECT_EQ(core.Count("media motion: media-motion.conf line 2: sensitivity = 500 is out of "
                         "range (1 to 100); using 50"),
              1)
        << log;
    EXPECT_EQ(core.Count("media motion: media-motion.conf line 4: still.watch = 0,0 1,1 has a "
                         "polygon of fewer than 3 points; using none"),
              1)
        << log;

    std::map<std::string, std::vector<std::string>> busByCamera;
    std::map<std::string, std::vector<int64_t>> arrivals;
    for (const std::string& line : Lines(vdztest::ReadFile(core.Dir() / "motion-watch.jsonl"))) {
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos);
        MotionDoc d;
        ASSERT_TRUE(ox::media::FromJson(line.substr(blank + 1), d)) << line;
        busByCamera[d.name].push_back(line.substr(blank + 1));
        arrivals[d.name].push_back(std::stoll(line.substr(0, blank)));
    }

    auto stats = core.Stats("media-motion");
    for (size_t i = 0; i < std::size(kClips); ++i) {
        const Clip& clip = kClips[i];
        SCOPED_TRACE(clip.name);
        EXPECT_EQ(stats[std::string(clip.name) + ".dropped"], "0");
        EXPECT_EQ(stats[std::string(clip.name) + ".errors"], "0");
        // About 10 pictures a second of the clip.
        EXPECT_GE(std::stoi(stats[std::string(clip.name) + ".pictures"]), 75);
        const fs::path camDir = core.Dir() / "recordings" / clip.name;
        const auto segments = core.Catalogue(clip.name);
        ASSERT_FALSE(segments.empty());
        const auto lines = Lines(vdztest::ReadFile(camDir / VDZ_MEDIA_EVENTS));
        ASSERT_EQ(lines.size(), size_t(2 * clip.events))
            << vdztest::ReadFile(camDir / VDZ_MEDIA_EVENTS);
        EXPECT_EQ(busByCamera[clip.name], lines) << "the bus and the catalogue differ";
        EXPECT_EQ(core.Count(std::string("media motion: camera ") + clip.name + ": motion from"),
                  clip.events);
        if (clip.events == 0)
            continue;

        MotionDoc start, end;
        ASSERT_TRUE(ox::media::FromJson(lines[0], start));
        ASSERT_TRUE(ox::media::FromJson(lines[1], end));
        EXPECT_FALSE(start.ended);
        EXPECT_TRUE(end.ended);
        EXPECT_EQ(start.camera, 0x00530001u + i);
        EXPECT_EQ(start.dir, segments[0].dir);
        EXPECT_EQ(end.startUs, start.startUs);
        // On the recording's time line: its first packet is the clip's 0 s.
        const int64_t zero = segments[0].startUs;
        const double began = (start.startUs - zero) / 1e6, ended = (end.endUs - zero) / 1e6;
        EXPECT_GE(began, kEnter);
        EXPECT_LE(began, kEnter + 1);
        EXPECT_GE(ended, kLeave - 1);
        EXPECT_LE(ended, kLeave + 1);
        EXPECT_LE((arrivals[clip.name][1] - zero) / 1e6, kLeave + kQuiet + 1);
        EXPECT_GT(end.score, 0.01);
        EXPECT_GE(end.score, start.score);
        const double slack = 0.03;
        EXPECT_LE(end.box.x, kPath.x + slack);
        EXPECT_LE(end.box.y, kPath.y + slack);
        EXPECT_GE(end.box.x + end.box.w, kPath.x + kPath.w - slack);
        EXPECT_GE(end.box.y + end.box.h, kPath.y + kPath.h - slack);
        EXPECT_LE(end.box.h, kPath.h + 2 * slack);

        // The snapshot: a JPEG of the camera's picture with the box inside
        // the area the start reported.
        ASSERT_FALSE(start.snapshot.empty());
        EXPECT_EQ(end.snapshot, start.snapshot);
        Probe snap = ProbeFile(camDir / start.snapshot);
        ASSERT_TRUE(snap.ok);
        EXPECT_EQ(snap.codec, "mjpeg");
        EXPECT_EQ(snap.width, 160);
        EXPECT_EQ(snap.height, 120);
        const std::string grey = GreyPixels(camDir / start.snapshot);
        ASSERT_EQ(grey.size(), size_t(160 * 120));
        EXPECT_TRUE(BoxShownIn(grey, 160, 120, start.box));
    }
}

} // namespace
