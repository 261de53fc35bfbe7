// The main job end to end: the demo layout (the real core with the sample
// plugins) runs for a few seconds, is stopped with a line on its standard
// input, and leaves recordings that hold exactly what the camera was told
// was admitted, a trace with the playback request and its replies, and the
// statistics every sample writes when it is unloaded.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace {

using namespace vdztest;

// The samples' own formats (samples/common/samplekit.h).
struct Record {
    char magic[4];
    uint32_t length;
    uint32_t flags;
    uint32_t sourceId;
    uint64_t recordedUs;
};
struct FrameHeader {
    char magic[4];
    uint32_t frameNo;
    uint64_t timestampUs;
    uint32_t keyFrame;
    uint32_t size;
};
static_assert(sizeof(Record) == 24 && sizeof(FrameHeader) == 24);

struct Segment {
    std::string name;
    std::vector<FrameHeader> frames;
    std::vector<bool> keys;
    uint64_t bytes = 0;
    bool bDamaged = false;
};

Segment ReadSegment(const fs::path& path) {
    Segment s;
    s.name = path.filename().string();
    std::string data = ReadFile(path);
    size_t at = 0;
    while (at < data.size()) {
        Record r;
        if (data.size() - at < sizeof r) {
            s.bDamaged = true;
            break;
        }
        memcpy(&r, data.data() + at, sizeof r);
        at += sizeof r;
        if (memcmp(r.magic, "VDZR", 4) != 0 || data.size() - at < r.length ||
            r.length < sizeof(FrameHeader)) {
            s.bDamaged = true;
            break;
        }
        FrameHeader f;
        memcpy(&f, data.data() + at, sizeof f);
        if (memcmp(f.magic, "VDZC", 4) != 0 || f.size != r.length)
            s.bDamaged = true;
        s.frames.push_back(f);
        s.keys.push_back((r.flags & 1) != 0);
        s.bytes += r.length;
        at += r.length;
    }
    return s;
}

std::map<std::string, uint64_t> ReadStats(const fs::path& path) {
    std::map<std::string, uint64_t> stats;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            stats[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
    }
    return stats;
}

struct TraceLine {
    std::string kind; // write, ioctl, request
    uint32_t classes = 0, type = 0, source = 0, key = 0, length = 0;
};

std::vector<TraceLine> ReadTrace(const fs::path& path) {
    std::vector<TraceLine> lines;
    std::istringstream in(ReadFile(path));
    for (std::string text; std::getline(in, text);) {
        TraceLine l;
        unsigned long long ms;
        unsigned code;
        int used = -1;
        const char* t = text.c_str();
        if (sscanf(t, "%llu write class=0x%4X type=0x%8X source=0x%8X key=0x%8X len=%u%n", &ms,
                   &l.classes, &l.type, &l.source, &l.key, &l.length, &used) == 6 &&
            t[used] == '\0') {
            l.kind = "write";
        } else if (sscanf(t, "%llu request key=0x%8X len=%u%n", &ms, &l.key, &l.length, &used) ==
                       3 &&
                   t[used] == '\0') {
            l.kind = "request";
        } else if (sscanf(t, "%llu ioctl code=%u len=%u%n", &ms, &code, &l.length, &used) == 3 &&
                   t[used] == '\0') {
            l.kind = "ioctl";
        } else {
            l.kind = "bad: " + text;
        }
        lines.push_back(l);
    }
    return lines;
}

constexpr uint32_t kCamera = 0x00010001, kPlayback = 0x00030001;
constexpr uint32_t kLiveFrame = 0x01000001, kPlaybackFrame = 0x101, kPlaybackEnd = 0x102;

struct Case {
    const char* name;
    int blockAfter;         // the client's setting; 0: play the whole segment
    const char* tracerConf; // a tracer settings file, or null
    const char* waitFor;    // the playback's outcome on the console
};

// Waits for text on the core's output, but not for a core that has ended.
bool WaitForOutput(Child& core, const std::string& text, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (core.WaitForStdout(text, std::chrono::milliseconds(500)))
            return true;
        if (core.Wait(std::chrono::milliseconds(0)) != -1)
            return core.Stdout().find(text) != std::string::npos;
    }
    return false;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Demo : public ::testing::TestWithParam<Case> {};

TEST_P(Demo, RecordsPlaysBackAndStopsInOrder) {
    const Case& c = GetParam();
    TempDir dir;
    fs::path exe = InstallCore(dir.path());
    fs::create_directories(dir / "plugins");
    for (const auto& e : fs::directory_iterator(VDZ_SAMPLES_DIR))
        if (e.path().extension() == ".so")
            fs::copy_file(e.path(), dir / "plugins" / e.path().filename());
    // Memory throttling would only thin the recording out; keep it off so
    // that a loaded machine records something.
    WriteFile(dir / "core.xml",
              "<?xml ?>\n<Rook Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n"
              "</Rook>\n");
    WriteFile(dir / "plugins" / "camera.conf",
              "# a short, quick run\nfps=50\nkeyInterval=10\nkeyBytes=8192\nframeBytes=2048\n"
              "frames=120      # stop after 120 admitted frames\nstatusSeconds=0\n");
    WriteFile(dir / "plugins" / "recorder.conf", "segmentFrames = 40\n");
    WriteFile(dir / "plugins" / "client.conf", "blockAfter=" + std::to_string(c.blockAfter) + "\n");
    if (c.tracerConf)
        WriteFile(dir / "plugins" / "tracer.conf", c.tracerConf);

    Child::Options options;
    options.closeStdin = false;
    Child core({exe.string(), "-d"}, options);
    ASSERT_TRUE(WaitForOutput(core, "camera: frame limit reached", std::chrono::seconds(120)))
        << core.Stdout() << core.Stderr();
    ASSERT_TRUE(WaitForOutput(core, c.waitFor, std::chrono::seconds(120)))
        << core.Stdout() << core.Stderr();
    core.WriteStdin("\n");
    ASSERT_EQ(core.Wait(std::chrono::seconds(120)), 0) << core.Stdout() << core.Stderr();
    const std::string out = core.Stdout();
    // The samples export every entry point the core looks up.
    EXPECT_EQ(core.Stderr().find("Couldn't find symbol"), std::string::npos) << core.Stderr();

    // The console showed the inventory, the settings and the plugins' logs.
    EXPECT_NE(out.find("inventory: core "), std::string::npos) << out;
    EXPECT_NE(out.find(", 6 plugins: "), std::string::npos) << out;
    EXPECT_NE(out.find("settings: memory throttling disabled"), std::string::npos) << out;
    EXPECT_NE(out.find("log [recorder.so] recorder: segment "), std::string::npos) << out;
    if (c.tracerConf) {
        // One bad value keeps its default; the rest of the file applies.
        EXPECT_NE(out.find("] tracer: " + (dir / "plugins" / "tracer.conf").string() +
                           " line 1: payload = lots is not a number (decimal or 0x hex); using 0"),
                  std::string::npos)
            << out;
    }

    // Every sample was unloaded: each writes its statistics in Unload.
    for (const char* name : {"camera", "recorder", "playback", "client", "console", "tracer"})
        EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".stats"))) << name;
    auto camera = ReadStats(dir / "camera.stats");
    auto recorder = ReadStats(dir / "recorder.stats");
    EXPECT_EQ(camera["admitted_frames"], 120u);
    EXPECT_EQ(ReadStats(dir / "playback.stats")["reads_left"], 0u);

    // The segments hold exactly the admitted frames, in order, each
    // segment starting with a key frame.
    std::vector<Segment> segments;
    for (const auto& e : fs::directory_iterator(dir / "recordings"))
        segments.push_back(ReadSegment(e.path()));
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.name < b.name; });
    ASSERT_GE(segments.size(), 2u);
    uint64_t frames = 0, bytes = 0;
    int64_t lastFrameNo = -1;
    for (const Segment& s : segments) {
        EXPECT_FALSE(s.bDamaged) << s.name;
        ASSERT_FALSE(s.frames.empty()) << s.name;
        EXPECT_TRUE(s.keys[0] && s.frames[0].keyFrame == 1) << s.name;
        for (const FrameHeader& f : s.frames) {
            EXPECT_GT(static_cast<int64_t>(f.frameNo), lastFrameNo) << s.name;
            lastFrameNo = f.frameNo;
        }
        frames += s.frames.size();
        bytes += s.bytes;
    }
    EXPECT_EQ(frames, camera["admitted_frames"]);
    EXPECT_EQ(bytes, camera["admitted_bytes"]);
    EXPECT_EQ(recorder["frames"], frames);
    EXPECT_EQ(recorder["lost"], 0u);

    // The trace: every admitted frame crossed the bus once; the request the
    // client made, then its replies under its key, from the player.
    std::vector<TraceLine> trace = ReadTrace(dir / "trace.log");
    size_t live = 0;
    for (const TraceLine& l : trace) {
        EXPECT_EQ(l.kind.rfind("bad", 0), std::string::npos) << l.kind;
        live += l.kind == "write" && l.source == kCamera && l.type == kLiveFrame && l.classes == 1;
    }
    EXPECT_EQ(live, camera["admitted_frames"]);

    size_t at = out.find("client: requesting ");
    ASSERT_NE(at, std::string::npos) << out;
    char name[128] = "";
    uint32_t key = 0;
    ASSERT_EQ(sscanf(out.c_str() + at, "client: requesting %127s with reply key 0x%8X", name, &key),
              2)
        << out;
    const std::string requested = name;
    auto seg = std::find_if(segments.begin(), segments.end(),
                            [&](const Segment& s) { return s.name == requested; });
    ASSERT_NE(seg, segments.end()) << requested;

    auto req = std::find_if(trace.begin(), trace.end(), [&](const TraceLine& l) {
        return l.kind == "request" && l.key == key;
    });
    // The tracer sees the request on a thread of its own, so its line may
    // come after the first replies.
    ASSERT_NE(req, trace.end()) << "no request with key " << key;
    EXPECT_EQ(req->length, requested.size());
    size_t replies = 0, ends = 0;
    uint64_t replyBytes = 0;
    for (auto it = trace.begin(); it != trace.end(); ++it) {
        if (it->kind != "write" || it->key != key)
            continue;
        EXPECT_EQ(it->source, kPlayback);
        EXPECT_EQ(it->classes, 1u);
        EXPECT_EQ(ends, 0u) << "a reply after the end of the stream";
        if (it->type == kPlaybackFrame) {
            ++replies;
            replyBytes += it->length;
        } else if (it->type == kPlaybackEnd) {
            ++ends;
        }
    }
    if (c.blockAfter == 0) {
        EXPECT_EQ(replies, seg->frames.size());
        EXPECT_EQ(replyBytes, seg->bytes);
        EXPECT_EQ(ends, 1u);
        EXPECT_EQ(ReadStats(dir / "client.stats")["completed"], 1u);
    } else {
        // The reply already waiting for its turn when the key was blocked
        // still goes out; nothing after it.
        EXPECT_GE(replies, static_cast<size_t>(c.blockAfter));
        EXPECT_LE(replies, static_cast<size_t>(c.blockAfter) + 1);
        EXPECT_LT(replies, seg->frames.size());
        EXPECT_EQ(ends, 0u);
        EXPECT_EQ(ReadStats(dir / "client.stats")["blocked"], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    MainJob, Demo,
    ::testing::Values(Case{"full", 0, nullptr, "client: playback of "},
                      Case{"blocked", 3, "payload=lots\n", "stopped early after"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
