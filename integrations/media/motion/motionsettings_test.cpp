// media-motion.conf through the SDK's settings reader: defaults, every key,
// a camera's own keys over the shared ones (with and without a camera
// list), and each bad value one log line and its default.
#include "motionsettings.h"

#include <gtest/gtest.h>

using namespace ox::media;

namespace {

// Runs configuration text through the settings reader and TakeMotionSettings without a file on
// disk, and checks both the settings and the log lines. Read does all of it in its constructor:
// the reader's log callback is a plain function that captures nothing, so it reaches the object
// through logContext, which has to be set before parsing. The file name is filled in by hand
// because it appears in the messages compared below. Each test then asks For what a given camera
// would get.
struct Read {
    std::vector<std::string> logged;
    MotionSettings settings;
    explicit Read(const std::string& text) {
        vdz_settings s;
        vdz_settings_init(&s, "media motion", nullptr, 0);
        s.log = [](void* context, const char* line) {
            static_cast<Read*>(context)->logged.push_back(line);
        };
        s.logContext = this;
        std::snprintf(s.file, sizeof s.file, "media-motion.conf");
        vdz_settings_parse(&s, text.data(), text.size());
        settings = TakeMotionSettings(s);
    }
};

TEST(MotionSettings, DefaultsAndEveryKey) {
    Read none("");
    EXPECT_TRUE(none.logged.empty());
    // Without a camera list any name is watched and gets the defaults.
    const CameraMotionSettings* d = none.settings.For("any");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->detector.sensitivity, 50);
    EXPECT_DOUBLE_EQ(d->detector.minArea, 0.01);
    EXPECT_EQ(d->detector.framesToStart, 2);
    // Five seconds, in microseconds.
    EXPECT_EQ(d->detector.quietUs, 5000000);
    EXPECT_EQ(d->rate, 10);
    EXPECT_FALSE(d->keyFramesOnly);
    EXPECT_TRUE(d->detector.zones.watch.empty());
    EXPECT_EQ(none.settings.directory, "recordings");

    Read all("directory = /srv/rec\nmax_pixels = 921600\nqueue_bytes = 2097152\n"
             "max_events = 500\nsensitivity = 80\nmin_area = 2.5\nframes_to_start = 4\n"
             "quiet_seconds = 1.5\nrate = 12\nkey_frames_only = 1\n"
             "watch = 0,0 1,0 1,1\nignore = 0,0 0.5,0 0.5,0.5; 0.5,0.5 1,0.5 1,1\n");
    // The message is evaluated only when the check fails, so logged[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(all.logged.empty()) << all.logged[0];
    const MotionSettings& m = all.settings;
    EXPECT_EQ(m.directory, "/srv/rec");
    EXPECT_EQ(m.maxPixels, 921600);
    EXPECT_EQ(m.queueBytes, 2097152u);
    EXPECT_EQ(m.maxEvents, 500u);
    const CameraMotionSettings* c = m.For("front");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->detector.sensitivity, 80);
    // 2.5 percent in the file, held as a fraction.
    EXPECT_DOUBLE_EQ(c->detector.minArea, 0.025);
    EXPECT_EQ(c->detector.framesToStart, 4);
    EXPECT_EQ(c->detector.quietUs, 1500000);
    EXPECT_EQ(c->rate, 12);
    EXPECT_TRUE(c->keyFramesOnly);
    EXPECT_EQ(c->detector.zones.watch.size(), 1u);
    // The semicolon separates polygons, so the ignore line gives two triangles.
    EXPECT_EQ(c->detector.zones.ignore.size(), 2u);
}

TEST(MotionSettings, ACamerasOwnKeysOverTheSharedOnes) {
    Read free("sensitivity = 70\nfront.min_area = 5\nfront.watch = 0,0 1,0 1,1\n");
    EXPECT_TRUE(free.logged.empty());
    // The dotted keys alone give front an entry of its own; yard has none and falls back to the
    // defaults.
    const CameraMotionSettings* front = free.settings.For("front");
    const CameraMotionSettings* other = free.settings.For("yard");
    ASSERT_TRUE(front && other);
    // Not set for front, so the shared 70 is inherited rather than the built-in 50.
    EXPECT_EQ(front->detector.sensitivity, 70);
    EXPECT_DOUBLE_EQ(front->detector.minArea, 0.05);
    EXPECT_EQ(front->detector.zones.watch.size(), 1u);
    EXPECT_DOUBLE_EQ(other->detector.minArea, 0.01);
    EXPECT_TRUE(other->detector.zones.watch.empty());

    // With a list only its cameras are watched; another's keys are unknown.
    Read listed("cameras = front, yard\nyard.rate = 2\ngate.rate = 3\n");
    // Being listed is enough: front has no key of its own and gets a copy of the defaults.
    EXPECT_NE(listed.settings.For("front"), nullptr);
    ASSERT_NE(listed.settings.For("yard"), nullptr);
    EXPECT_EQ(listed.settings.For("yard")->rate, 2);
    EXPECT_EQ(listed.settings.For("gate"), nullptr);
    // With a list, names are not gathered from keys, so gate.rate is never asked for and is
    // reported at the end with its line number.
    ASSERT_EQ(listed.logged.size(), 1u);
    EXPECT_EQ(listed.logged[0],
              "media motion: media-motion.conf: unknown settings ignored: gate.rate (line 3)");
}

TEST(MotionSettings, EachBadValueOneLineAndTheDefault) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // The value after "using" is in the file's unit, not the stored one: 1 percent for min_area
    // and 5 seconds for quiet_seconds. 1e2 fails on its form and 200 on its range, so the two
    // messages differ. In the last case the valid name front is kept while no/slash is refused.
    const Case cases[] = {
        {"sensitivity = 0", "sensitivity = 0 is out of range (1 to 100); using 50"},
        {"min_area = abc", "min_area = abc is not a number such as 1.5; using 1"},
        {"min_area = 1e2", "min_area = 1e2 is not a number such as 1.5; using 1"},
        {"min_area = 200", "min_area = 200 is out of range (0.01 to 100); using 1"},
        {"quiet_seconds = 0.1", "quiet_seconds = 0.1 is out of range (0.5 to 3600); using 5"},
        {"rate = 99", "rate = 99 is out of range (1 to 30); using 10"},
        {"front.rate = -1", "front.rate = -1 is out of range (1 to 30); using 10"},
        {"watch = 0,0 1,1", "watch = 0,0 1,1 has a polygon of fewer than 3 points; using none"},
        {"ignore = 0,0 2,0 1,1",
         "ignore = 0,0 2,0 1,1 is not a list of polygons of points x,y from 0 to 1; using none"},
        {"cameras = front, no/slash",
         "cameras = front, no/slash names 'no/slash' twice or not as 1 to 31 of A-Z a-z 0-9 _ -; "
         "using the other names"},
    };
    for (const Case& c : cases) {
        Read r(std::string(c.line) + "\n");
        ASSERT_EQ(r.logged.size(), 1u) << c.line;
        EXPECT_EQ(r.logged[0], std::string("media motion: media-motion.conf line 1: ") + c.logged);
        // front is watched in every case: there is no list, or the list names it.
        const CameraMotionSettings* s = r.settings.For("front");
        ASSERT_NE(s, nullptr) << c.line;
        // Whichever value was refused, these fields must still show the built-in defaults.
        EXPECT_EQ(s->detector.sensitivity, 50);
        EXPECT_DOUBLE_EQ(s->detector.minArea, 0.01);
        EXPECT_EQ(s->rate, 10);
        EXPECT_TRUE(s->detector.zones.watch.empty());
    }
}

} // namespace
