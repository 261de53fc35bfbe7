// The motion detector in the real core, with the media source playing
// clips made here by the ffmpeg command and the recorder beside it. Each
// clip's truth is known from how it was made: a still scene with sensor
// noise, a white box entering at 2 s and leaving at 5 s, the same box in an
// ignored zone, a fade to dark, a sudden exposure jump; all five cameras at
// once. Checked: the events on the bus and in each camera's catalogue (the
// same text), their times against the recording's time line, the changed
// area against the box, the snapshot as a JPEG showing the box, one log
// line per event and per bad setting. And the same events where operators
// look: on a real broker through the MQTT bridge, as JSON documents, a
// motion sensor and the snapshot's bytes, with the discovery of both. And
// the recorder in events mode writing the box's event from its pre-roll.
#include "eventcatalogue.h"
#include "mediatest.h"
#ifdef VDZ_MOTION_MQTT
#include "mqttpeer.h"

#include <cjson/cJSON.h>
#endif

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

// The recorder in events mode beside the detector: of the box's clip only
// the event is written, one segment from the held key frame at or before
// the event's start less the pre-roll (a key frame a second) to the end of
// the post-roll once the detector said the event ended; ffprobe reads it
// whole from a key frame.
TEST(MotionClips, EventsModeRecordsTheEventFromItsPreRoll) {
    vdztest::TempDir dir;
    CMediaCore core(dir.path() / "core");
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "media-motion.so",
                  core.Dir() / "plugins" / "media-motion.so");
    const fs::path clip = dir.path() / "box.mp4";
    ASSERT_TRUE(MakeMotionClip(kClips[1], clip));
    constexpr double kPreRoll = 1, kPostRoll = 1;
    // The same clip on a camera that is off: nothing of it is recorded.
    core.Conf("media-source", "cameras = box,off\nbox.url = " + clip.string() +
                                  "\noff.url = " + clip.string() + "\n");
    core.Conf("media-export", "segment = 0\n");
    core.Conf("media-motion", "quiet_seconds = 2\n");
    core.Conf("media-recorder", "directory = recordings\nmode = events\npre_roll = 1\n"
                                "post_roll = 1\noff.mode = off\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera box: end of")) << core.Output();
    ASSERT_TRUE(core.WaitFor("camera off: end of")) << core.Output();
    ASSERT_TRUE(core.WaitFor("media motion: camera box: motion ended", 1, 5s)) << core.Output();
    ASSERT_TRUE(core.WaitFor(" closed: ", 1, 10s)) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    const fs::path camDir = core.Dir() / "recordings" / "box";
    const auto lines = Lines(vdztest::ReadFile(camDir / VDZ_MEDIA_EVENTS));
    ASSERT_EQ(lines.size(), 2u) << vdztest::ReadFile(camDir / VDZ_MEDIA_EVENTS);
    MotionDoc start, end;
    ASSERT_TRUE(ox::media::FromJson(lines[0], start));
    ASSERT_TRUE(ox::media::FromJson(lines[1], end));
    const auto segments = core.Catalogue("box");
    ASSERT_EQ(segments.size(), 1u) << core.Output();
    const ox::media::SegmentDoc& s = segments[0];
    const double before = (start.startUs - s.startUs) / 1e6, after = (s.endUs - end.endUs) / 1e6;
    EXPECT_GE(before, kPreRoll);
    EXPECT_LE(before, kPreRoll + 1.1);
    // Recorded at least the post-roll past the end, and not much past the
    // detector's quiet time, which told the end.
    EXPECT_GE(after, kPostRoll);
    EXPECT_LE(after, kQuiet + 1);
    const Probe p = ProbeFile(camDir / s.file);
    ASSERT_TRUE(p.ok);
    ASSERT_FALSE(p.packets.empty());
    EXPECT_TRUE(p.packets.front().key);
    EXPECT_NEAR(p.End() - p.Start(), (s.endUs - s.startUs) / 1e6, 0.15);
    EXPECT_EQ(DecodedFrames(camDir / s.file), long(s.frames));
    auto stats = core.Stats("media-recorder");
    EXPECT_EQ(stats["frames"], std::to_string(s.frames));
    EXPECT_GT(std::stoll(stats["unheld"]), 0);
    EXPECT_EQ(stats["lost"], "0");
    EXPECT_EQ(core.Count("media recorder: camera off is not recorded (off.mode = off)"), 1);
    EXPECT_TRUE(core.Catalogue("off").empty());
    EXPECT_EQ(stats["camera." + std::to_string(0x00530002) + ".frames"], "0");
}

#ifdef VDZ_MOTION_MQTT
// Two cameras, one moving and one still, through the bridge: each event's
// document as it is, the camera's motion state retained, the snapshot's
// JPEG on its own retained topic, and the discovery of a motion sensor and
// an image, for the camera that had an event.
TEST(MotionClips, EventsReachTheBrokerWithTheirSnapshot) {
    if (integtest::FindProgram("mosquitto").empty())
        GTEST_SKIP() << "no mosquitto broker installed";
    vdztest::TempDir dir;
    const int port = vdztest::FreeLoopbackPort();
    integtest::CBroker broker(dir.path(), port);
    broker.Start();
    CMediaCore core(dir.path() / "core");
    for (const char* plugin : {"media-motion.so", "mqtt-bridge.so"})
        fs::copy_file(fs::path(VDZ_MEDIA_DIR) / plugin, core.Dir() / "plugins" / plugin);
    std::string sources;
    for (const Clip& clip : {kClips[0], kClips[1]}) {
        const fs::path file = dir.path() / (std::string(clip.name) + ".mp4");
        ASSERT_TRUE(MakeMotionClip(clip, file)) << clip.name;
        sources += std::string(clip.name) + ".url = " + file.string() + "\n";
    }
    core.Conf("media-source", "cameras = still,box\n" + sources);
    core.Conf("media-export", "segment = 0\n");
    core.Conf("media-motion", "quiet_seconds = 2\n");
    const std::string root = "site/rec";
    core.Conf("mqtt-bridge", "host = 127.0.0.1\nport = " + std::to_string(port) +
                                 "\ndevice = " + root + "\nbuffer = 1000\n");
    integtest::CSubscriber early(port);
    core.Start();
    ASSERT_TRUE(core.WaitFor("media motion: camera box: motion ended", 1, 60s)) << core.Output();
    const uint32_t still = 0x00530001, box = 0x00530002;
    auto hex = [](uint32_t id) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", id);
        return std::string(text);
    };
    const std::string motion = root + "/json/camera/" + hex(box) + "/motion";
    ASSERT_TRUE(vdztest::WaitUntil(
        [&] {
            MotionDoc d;
            return ox::media::FromJson(early.Last(motion), d) && d.ended;
        },
        30s))
        << early.Last(motion);
    const std::string node = "vudezova_site_2frec";
    const std::string sensor = "homeassistant/binary_sensor/" + node + "/" + hex(box) + "_motion";
    const std::string image = "homeassistant/image/" + node + "/" + hex(box) + "_snapshot";
    const std::string snapshot = root + "/snapshot/" + hex(box);

    // A subscriber that comes later finds the state, the picture and the
    // discovery retained.
    integtest::CSubscriber late(port);
    for (const std::string& topic : {motion, snapshot, sensor + "/config", image + "/config",
                                     root + "/json/camera/" + hex(still) + "/motion"})
        ASSERT_TRUE(vdztest::WaitUntil([&] { return late.RetainedSeen(topic); }, 30s)) << topic;
    // An operator pins the event's footage over MQTT: the recorder answers
    // the request through the bridge.
    late.Publish(root + "/request/0x8/0x00300000/pin-1",
                 R"({"action":"pin","camera":"box","start":"2026-12-18T20:00:00Z",)"
                 R"("end":"2026-12-18T20:01:00Z","note":"the box"})");
    EXPECT_TRUE(late.WaitFor(root + "/reply/pin-1", R"({"ok":true,"pins":1})", 30s))
        << late.Last(root + "/reply/pin-1");
    ASSERT_EQ(core.Stop(), 0);
    EXPECT_EQ(vdztest::ReadFile(core.Dir() / "recordings" / "box" / "pins.jsonl"),
              "{\"start\":\"2026-12-18T20:00:00.000Z\",\"end\":\"2026-12-18T20:01:00.000Z\","
              "\"note\":\"the box\"}\n");

    // Each event's document as the detector wrote it into the catalogue.
    const fs::path camDir = core.Dir() / "recordings" / "box";
    const auto lines = Lines(vdztest::ReadFile(camDir / VDZ_MEDIA_EVENTS));
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> events;
    for (const integtest::Message& m : early.Messages())
        if (m.topic == root + "/json/motion")
            events.push_back(m.payload);
    EXPECT_EQ(events, lines);
    EXPECT_EQ(late.Last(motion), lines[1]);
    // The still camera had none: it reads idle, with no motion entities.
    const std::string idle = late.Last(root + "/json/camera/" + hex(still) + "/motion");
    EXPECT_EQ(idle,
              "{\"camera\":" + std::to_string(still) + ",\"name\":\"still\",\"state\":\"idle\"}");
    EXPECT_EQ(late.Last("homeassistant/binary_sensor/" + node + "/" + hex(still) +
                        "_motion/config"),
              "<none>");

    // The snapshot's bytes are the file's, a JPEG of the camera's picture
    // with the box where the event said.
    MotionDoc start;
    ASSERT_TRUE(ox::media::FromJson(lines[0], start));
    const std::string jpeg = late.Last(snapshot);
    EXPECT_EQ(jpeg, vdztest::ReadFile(camDir / start.snapshot));
    const fs::path copy = dir.path() / "published.jpg";
    vdztest::WriteFile(copy, jpeg);
    const std::string grey = GreyPixels(copy);
    ASSERT_EQ(grey.size(), size_t(160 * 120));
    EXPECT_TRUE(BoxShownIn(grey, 160, 120, start.box));

    // The discovery: a motion sensor on the camera's motion state, and an
    // image of its snapshot topic, both of the camera's device.
    auto field = [](const std::string& json, const char* key) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> j(cJSON_Parse(json.c_str()), cJSON_Delete);
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(j.get(), key);
        if (cJSON_IsObject(v)) // the device: its first identifier
            v = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(v, "identifiers"), 0);
        return std::string(cJSON_IsString(v) ? v->valuestring : "<none>");
    };
    const std::string sensorConfig = late.Last(sensor + "/config");
    const std::string imageConfig = late.Last(image + "/config");
    EXPECT_EQ(field(sensorConfig, "device_class"), "motion");
    EXPECT_EQ(field(sensorConfig, "state_topic"), motion);
    EXPECT_EQ(field(imageConfig, "image_topic"), snapshot);
    EXPECT_EQ(field(imageConfig, "content_type"), "image/jpeg");
    EXPECT_EQ(field(sensorConfig, "device"), node + "_" + hex(box));
    EXPECT_EQ(field(imageConfig, "device"), node + "_" + hex(box));
}

#endif

} // namespace
