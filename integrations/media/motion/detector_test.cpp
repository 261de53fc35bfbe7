// The detector core on synthetic luma pictures at 5 per second: scenes
// whose truth is known from how they are drawn (still with noise, a box
// passing, the same box where nothing is watched, fades, exposure jumps,
// lights, changes too small or too brief) and the events it makes of them.
#include "detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace ox::media;

namespace {

constexpr int kW = 80, kH = 60;
constexpr int64_t kFrameUs = 200000;

// A fixed seed keeps the pictures the same on every run, so a failing scene can be repeated.
struct Noise {
    uint32_t state = 12345;
    int Next(int amplitude) { // uniform in -amplitude..amplitude
        // The unsigned product wraps modulo 2^32, which the generator relies on. The state
        // advances even at amplitude 0.
        state = state * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat soonest in such a generator. Amplitude 6
        // gives a remainder of 0..12, shifted to -6..6.
        return amplitude ? int((state >> 8) % uint32_t(2 * amplitude + 1)) - amplitude : 0;
    }
};

// A scene with texture: gradients and bars, 40..200.
double Texture(int x, int y) { return 40 + 1.4 * x + 0.8 * y + ((x / 8 + y / 6) % 2) * 30; }

// Half of it dark: a change of exposure moves only the lit half past any
// threshold.
double HalfDark(int x, int y) { return x < kW / 2 ? 20 : Texture(x, y); }

// Clamped before the cast, since noise can push a bright cell past 255 and the narrowing would
// wrap it to near black.
uint8_t Clip(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// Where a 10x10 box is at frame `f` when it crosses from the left between
// frames `from` and `to` at row 20 (x < 0: not in the picture).
int BoxX(int f, int from, int to) {
    // Any negative value would do: WithBox draws nothing when the column is below 0.
    if (f < from || f >= to)
        return -100;
    // The first frame gives column 2 and the last kW - 12 = 68, so the box ends at column 77. For
    // 25..50 that is 66 columns in 24 steps; max() keeps a one-frame pass from dividing by zero.
    return 2 + (f - from) * (kW - 14) / std::max(1, to - from - 1);
}

struct Scene {
    const char* name;
    // Applied on top of the test's own settings; null leaves them. The faint box differs from its
    // ground by 22: sensitivity 10 puts the threshold's floor at 6 + 90 * 0.3 = 33, above it,
    // while 90 puts it at 9.
    std::function<void(DetectorSettings&)> settings;
    // The picture's luma at (x, y) of frame f, before noise.
    std::function<double(int f, int x, int y)> luma;
    int noise; // amplitude of uniform sensor noise
    // Must run past the last motion by the quiet time, or the event is still open at the end and
    // no kEnded is seen.
    int frames;
    int events;                // how many should start
    // Checked against the first picture of the run with motion, which is earlier than the picture
    // at which kStarted comes back when framesToStart is above 1.
    double startFrom, startTo; // seconds, first event
    double endFrom, endTo;     // seconds, first event
    // Left empty, the box checks are skipped.
    Box truth;                 // inside the first event's box
};

// The box replaces the base luma rather than adding to it. At size 10 it covers 100 of 4800 cells,
// about 2%, above the default minArea of 1%; at size 2 it is 4 cells, under 0.1%.
double WithBox(int f, int x, int y, int from, int to, double base, double box = 230,
               int size = 10) {
    const int bx = BoxX(f, from, to);
    return bx >= 0 && x >= bx && x < bx + size && y >= 20 && y < 20 + size ? box : base;
}

// All the cells the box sweeps: columns 2 to 77 and rows 20 to 29.
const Box kPath{2.0 / kW, 20.0 / kH, (kW - 2.0 - 2) / kW, 10.0 / kH};

const Scene kScenes[] = {
    {"a still scene with sensor noise for 60 s",
     nullptr,
     [](int, int x, int y) { return Texture(x, y); },
     8,
     300,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"a box passes between 5 s and 10 s", nullptr,
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, Texture(x, y)); }, 6, 100, 1, 5.0,
     5.6, 9.6, 10.0, kPath},
    {"the same box in an ignored zone",
     [](DetectorSettings& s) {
         // Rows 18 to 32, which hold the box's rows 20 to 29 with room to spare.
         s.zones.ignore = {{{0, 0.3}, {1, 0.3}, {1, 0.55}, {0, 0.55}}};
     },
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, Texture(x, y)); },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"the same box outside the watched zone",
     [](DetectorSettings& s) {
         // Begins at row 36, below the box's last row.
         s.zones.watch = {{{0, 0.6}, {1, 0.6}, {1, 1}, {0, 1}}};
     },
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, Texture(x, y)); },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"the box inside the watched zone",
     [](DetectorSettings& s) {
         // Rows 12 to 35. The score is now a share of 1920 watched cells, but boxes stay in
         // fractions of the whole picture, so kPath still holds.
         s.zones.watch = {{{0, 0.2}, {1, 0.2}, {1, 0.6}, {0, 0.6}}};
     },
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, Texture(x, y)); }, 6, 100, 1, 5.0,
     5.6, 9.6, 10.0, kPath},
    {"a slow fade to dark over 10 s",
     nullptr,
     [](int f, int x, int y) {
         // Full light until frame 10, then down to 0.05 by frame 58.
         const double k = std::clamp(1 - (f - 10) / 50.0, 0.05, 1.0);
         // Scaling about 16 is a linear map of the picture, the form the detector fits out.
         return 16 + k * (Texture(x, y) - 16);
     },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"a sudden exposure jump, clipped at white",
     nullptr,
     [](int f, int x, int y) {
         // Texture above about 159 hits the 235 limit, so the change is not linear there; the
         // detector clips its prediction to the picture's range for this.
         return f < 30 ? Texture(x, y) : std::min(235.0, 1.35 * Texture(x, y) + 20);
     },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"the exposure drops and comes back",
     nullptr,
     [](int f, int x, int y) {
         // Three dark pictures exceed the default framesToStart of 2, so brevity alone would not
         // prevent an event.
         return f >= 30 && f < 33 ? 0.5 * Texture(x, y) + 5 : Texture(x, y);
     },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"an exposure jump on a half dark scene",
     nullptr,
     [](int f, int x, int y) { return f < 30 ? HalfDark(x, y) : 1.3 * HalfDark(x, y) - 4; },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"a fast fade of a half dark scene",
     nullptr,
     [](int f, int x, int y) {
         // The dark half moves from 20 to 16.4 while the lit half loses most of its luma, so one
         // offset cannot explain both.
         return 16 + std::clamp(1 - (f - 10) / 15.0, 0.1, 1.0) * (HalfDark(x, y) - 16);
     },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"a box passes while the light fades", nullptr,
     [](int f, int x, int y) {
         const double k = std::clamp(1 - (f - 10) / 80.0, 0.3, 1.0);
         // The box fades with the scene: 16 + k * 214 is 230 at full light and about 126 at frame
         // 49.
         return WithBox(f, x, y, 25, 50, 16 + k * (Texture(x, y) - 16), 16 + k * 214);
     },
     6, 100, 1, 5.0, 5.6, 9.6, 10.0, kPath},
    {"lights on over most of the picture",
     nullptr,
     [](int f, int x, int y) { return Texture(x, y) + (f >= 30 && x < kW * 7 / 10 ? 50 : 0); },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"a change too small",
     nullptr,
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, Texture(x, y), 230, 2); },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"a change too brief",
     [](DetectorSettings& s) { s.framesToStart = 3; },
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 27, Texture(x, y)); },
     6,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"a box on a flat grey scene", nullptr,
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, 100); }, 4, 100, 1, 5.0, 5.6, 9.6,
     10.0, kPath},
    {"a faint box at low sensitivity",
     [](DetectorSettings& s) { s.sensitivity = 10; },
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, 100, 122); },
     2,
     100,
     0,
     0,
     0,
     0,
     0,
     {}},
    {"the faint box at high sensitivity", [](DetectorSettings& s) { s.sensitivity = 90; },
     [](int f, int x, int y) { return WithBox(f, x, y, 25, 50, 100, 122); }, 2, 100, 1, 5.0, 5.6,
     9.6, 10.0, kPath},
    {"a pause shorter than the quiet time is one event",
     [](DetectorSettings& s) { s.quietUs = 2000000; },
     [](int f, int x, int y) {
         // Motion stops at frame 39 and resumes at 45, a gap of 1.2 s against a quiet time of 2 s.
         return f < 40 ? WithBox(f, x, y, 25, 40, Texture(x, y))
                       : WithBox(f, x, y, 45, 60, Texture(x, y));
     },
     6,
     100,
     1,
     5.0,
     5.6,
     11.6,
     12.0,
     {}},
};

TEST(MotionDetector, ScenesOfKnownTruth) {
    for (const Scene& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        DetectorSettings settings;
        // Shorter than the default, so that a box last seen at 9.8 s closes its event at 12.8 s.
        // Set before the scene's own settings, which may override it.
        settings.quietUs = 3000000;
        if (scene.settings)
            scene.settings(settings);
        CDetector detector(settings);
        Noise noise;
        // The 8 spare columns stay 0, so reading rows by width instead of stride would distort the
        // picture.
        std::vector<uint8_t> plane(size_t(kW + 8) * kH); // rows wider than the picture
        std::vector<MotionEvent> started, ended;
        for (int f = 0; f < scene.frames; ++f) {
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    plane[size_t(y) * (kW + 8) + x] =
                        Clip(scene.luma(f, x, y) + noise.Next(scene.noise));
            // Events are copied at once because the detector goes on widening its box and raising
            // its peak after the start.
            switch (detector.Feed(plane.data(), kW, kH, kW + 8, f * kFrameUs)) {
            case Change::kStarted: started.push_back(detector.Event()); break;
            case Change::kEnded: ended.push_back(detector.Event()); break;
            case Change::kNone: break;
            }
        }
        // A failure here leaves the whole test, so later scenes are not run.
        ASSERT_EQ(int(started.size()), scene.events);
        if (scene.events == 0)
            continue;
        ASSERT_FALSE(ended.empty());
        EXPECT_GE(started[0].startUs / 1e6, scene.startFrom);
        EXPECT_LE(started[0].startUs / 1e6, scene.startTo);
        EXPECT_GE(ended[0].endUs / 1e6, scene.endFrom);
        EXPECT_LE(ended[0].endUs / 1e6, scene.endTo);
        EXPECT_GT(started[0].startScore, 0);
        EXPECT_FALSE(started[0].startBox.Empty());
        // Taken from the ended event, whose box is the union over all its pictures; at the start
        // it covers just the first few.
        const Box& b = ended[0].box;
        const Box& t = scene.truth;
        if (!t.Empty()) {
            const double cw = 1.0 / kW, ch = 1.0 / kH; // one cell of slack
            EXPECT_LE(b.x, t.x + cw);
            EXPECT_LE(b.y, t.y + ch);
            EXPECT_GE(b.x + b.w, t.x + t.w - cw);
            EXPECT_GE(b.y + b.h, t.y + t.h - ch);
            // ... and not much more than where it went.
            EXPECT_LE(b.w * b.h, (t.w + 2 * cw) * (t.h + 2 * ch));
        }
    }
}

// An open event ends when the stream does: its end is the last picture
// that showed motion, and nothing further ends.
TEST(MotionDetector, FinishEndsTheOpenEvent) {
    CDetector detector(DetectorSettings{});
    std::vector<uint8_t> plane(size_t(kW) * kH);
    int64_t lastMotion = 0;
    // The box would cross until frame 60, so stopping at 40 leaves the event open.
    for (int f = 0; f < 40; ++f) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                plane[size_t(y) * kW + x] = Clip(WithBox(f, x, y, 20, 60, Texture(x, y)));
        detector.Feed(plane.data(), kW, kH, kW, f * kFrameUs);
        if (detector.Last().motion)
            lastMotion = f * kFrameUs;
    }
    ASSERT_TRUE(detector.InEvent());
    EXPECT_EQ(detector.Finish(), Change::kEnded);
    EXPECT_EQ(detector.Event().endUs, lastMotion);
    EXPECT_EQ(detector.Finish(), Change::kNone);
}

TEST(MotionZones, PolygonsParseOrAreRefused) {
    struct Case {
        const char* text;
        size_t polygons; // SIZE_MAX: refused
    };
    const Case cases[] = {
        {"", 0},
        {"0,0 1,0 1,1", 1},
        {" 0,0 1,0 1,1 ; 0.5,0.5 0.9,0.5 0.9,0.9 0.5,0.9 ;", 2},
        {"0,0 1,0", SIZE_MAX},
        {"0,0 1,0 1,1.5", SIZE_MAX},
        {"0,0 1,0 -1,1", SIZE_MAX},
        {"0,0 1,0 1;1", SIZE_MAX},
        {"0,0 1,0 1,1e0", SIZE_MAX},
        {"0,0 1,0 0..5,1", SIZE_MAX},
    };
    for (const Case& c : cases) {
        std::vector<Polygon> out;
        std::string why;
        const bool ok = ParsePolygons(c.text, out, &why);
        EXPECT_EQ(ok, c.polygons != SIZE_MAX) << c.text;
        if (ok)
            EXPECT_EQ(out.size(), c.polygons) << c.text;
        else
            EXPECT_FALSE(why.empty()) << c.text;
    }
    std::string many;
    // One polygon more than the limit, hence <=.
    for (int i = 0; i <= int(kMaxPolygons); ++i)
        many += "0,0 1,0 1,1;";
    std::vector<Polygon> out;
    EXPECT_FALSE(ParsePolygons(many, out, nullptr));
}

TEST(MotionZones, MaskWatchesInsideAndIgnoresOnTop) {
    Zones z;
    ParsePolygons("0,0 0.5,0 0.5,1 0,1", z.watch, nullptr);
    ParsePolygons("0,0 1,0 1,0.5 0,0.5", z.ignore, nullptr);
    const std::vector<uint8_t> mask = ZoneMask(z, 4, 4);
    // Watched is the left half, ignored the top half, which leaves the lower left quarter.
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0};
    EXPECT_EQ(mask, expected);
    // With no zones at all, every cell is watched.
    EXPECT_EQ(ZoneMask(Zones{}, 3, 2), std::vector<uint8_t>(6, 1));
}

} // namespace
