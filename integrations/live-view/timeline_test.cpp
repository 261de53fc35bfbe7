// The player's time line: spans joined and gaps kept, a window clipped and
// bounded; events read from a catalogue as the motion detector writes it
// (start then end lines, torn and foreign lines, one still going), and the
// paths and windows a request may name; a camera recorded before this run
// found by its name.
#include "rangecache.h"
#include "server.h"
#include "timeline.h"

#include "testsupport.h"

#include <gtest/gtest.h>

using namespace ox::live;
using ox::media::MotionDoc;
using ox::media::SegmentDoc;
namespace fs = std::filesystem;

namespace {
constexpr int64_t kT0 = 1797670000000000;
constexpr int64_t kS = 1000000;

// Takes offsets from kT0 in microseconds, as the expected values in the tests do.
SegmentDoc Seg(int64_t start, int64_t end) {
    SegmentDoc d;
    d.startUs = kT0 + start;
    d.endUs = kT0 + end;
    return d;
}

// An end of 0 means still going. endUs is then kT0, before the start, so such an event is found in
// a later window only if its endUs is ignored.
MotionDoc Event(int64_t start, int64_t end, const std::string& snapshot = "") {
    MotionDoc d;
    d.camera = 0x00530001;
    d.name = "front";
    d.startUs = kT0 + start;
    d.ended = end > 0;
    d.endUs = kT0 + end;
    d.score = 0.5;
    d.box = {0.1, 0.2, 0.3, 0.4};
    d.snapshot = snapshot;
    return d;
}
} // namespace

// The first three segments are at most 40 ms apart, well within the 2 second join, and become one
// span. The 60 seconds from 30 to 90 stay a gap.
TEST(Timeline, SpansJoinWhatFollowsKeepGapsAndStayInTheirBounds) {
    // Three segments a frame apart, a gap of a minute, two more.
    const std::vector<SegmentDoc> segs = {Seg(0, 10 * kS), Seg(10 * kS + 40000, 20 * kS),
                                          Seg(20 * kS, 30 * kS), Seg(90 * kS, 100 * kS),
                                          Seg(100 * kS, 110 * kS)};
    // Times are offsets from kT0. In the second row the window from 25 to 95 seconds yields spans
    // from 20 to 30 and from 90 to 100: a segment that overlaps is reported whole, and the one
    // starting at 100 is left out.
    struct Case {
        int64_t from, to;
        size_t max;
        std::vector<std::pair<int64_t, int64_t>> spans;
        bool truncated;
    } cases[] = {
        {-kS, 200 * kS, 100, {{0, 30 * kS}, {90 * kS, 110 * kS}}, false},
        {25 * kS, 95 * kS, 100, {{20 * kS, 30 * kS}, {90 * kS, 100 * kS}}, false},
        {31 * kS, 89 * kS, 100, {}, false}, // inside the gap
        {-kS, 200 * kS, 1, {{0, 30 * kS}}, true},
    };
    for (const Case& c : cases) {
        bool truncated = false;
        const std::vector<Span> got =
            RecordedSpans(segs, kT0 + c.from, kT0 + c.to, 2 * kS, c.max, truncated);
        // Asserted, not expected, as the loop below indexes both lists by the same count.
        ASSERT_EQ(got.size(), c.spans.size()) << c.from;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].startUs - kT0, c.spans[i].first) << c.from << " " << i;
            EXPECT_EQ(got[i].endUs - kT0, c.spans[i].second) << c.from << " " << i;
        }
        EXPECT_EQ(truncated, c.truncated) << c.from;
    }
    bool truncated = false;
    // The count shows that joined segments are still told apart: the first span is made of three.
    EXPECT_EQ(RecordedSpans(segs, kT0, kT0 + 200 * kS, 2 * kS, 10, truncated)[0].segments, 3u);
}

TEST(Timeline, EventsAreTheirLastLineInTheWindowAndTheNewestWhenTooMany) {
    vdztest::TempDir dir;
    std::string text;
    // Two events have a start line and an end line, and the last has only its start, so five lines
    // must come back as three events.
    for (const MotionDoc& d : {Event(5 * kS, 0, "a.jpg"), Event(5 * kS, 12 * kS, "a.jpg"),
                               Event(40 * kS, 0), Event(40 * kS, 45 * kS), Event(70 * kS, 0)})
        text += ToJson(d) + "\n";
    // A foreign line, an overlong one and a torn last one are skipped.
    text += "{\"camera\":1}\n" + std::string(8000, 'x') + "\n" +
            ToJson(Event(80 * kS, 0)).substr(0, 30);
    // The torn line belongs to an event at 80 seconds. Were it accepted, it would show up as an
    // extra start in the windows that reach to 100.
    vdztest::WriteFile(dir / "events.jsonl", text);
    // In the window from 10 to 41 seconds the first event counts because it ends at 12, and the
    // second because it starts at 40. From 46 to 60 the second is over and the third not begun.
    // With a bound of two, the event at 5 seconds is the one dropped.
    struct Case {
        int64_t from, to;
        size_t max;
        std::vector<int64_t> starts;
        bool truncated;
    } cases[] = {
        {0, 100 * kS, 10, {5 * kS, 40 * kS, 70 * kS}, false},
        {10 * kS, 41 * kS, 10, {5 * kS, 40 * kS}, false}, // overlapping, not only starting
        {46 * kS, 60 * kS, 10, {}, false},
        {200 * kS, 300 * kS, 10, {70 * kS}, false}, // still going on
        {0, 100 * kS, 2, {40 * kS, 70 * kS}, true},
    };
    for (const Case& c : cases) {
        bool truncated = false, refused = false;
        const std::vector<MotionDoc> got =
            ReadEvents(dir.path().string(), kT0 + c.from, kT0 + c.to, c.max, truncated, refused);
        EXPECT_FALSE(refused);
        ASSERT_EQ(got.size(), c.starts.size()) << c.from;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].startUs - kT0, c.starts[i]) << c.from << " " << i;
        EXPECT_EQ(truncated, c.truncated);
    }
    bool truncated = false, refused = false;
    const std::vector<MotionDoc> all =
        ReadEvents(dir.path().string(), kT0, kT0 + 100 * kS, 10, truncated, refused);
    ASSERT_EQ(all.size(), 3u);
    // The end line took the place of its start line, so the event is ended and carries the end at
    // 12 seconds.
    EXPECT_TRUE(all[0].ended);
    EXPECT_EQ(all[0].endUs, kT0 + 12 * kS);
    // The pre-roll of 5 seconds equals the first event's offset, so its play time comes out as
    // exactly kT0.
    const std::string json = EventsJson(0x00530001, kT0, kT0 + 100 * kS, 5, all, false);
    EXPECT_NE(json.find("\"snapshot\":\"/cameras/0x00530001/events/a.jpg\""), std::string::npos);
    // Played from its start less the pre-roll; one still going has no end.
    EXPECT_NE(json.find("\"play\":\"" + ox::media::IsoTime(kT0) + "\""), std::string::npos);
    EXPECT_NE(json.find("\"end\":null"), std::string::npos);
    // None at all is no error.
    EXPECT_TRUE(ReadEvents((dir / "none").string(), kT0, kT0 + kS, 10, truncated, refused).empty());
    EXPECT_FALSE(refused);
}

TEST(Timeline, PathsAndWindowsARequestMayName) {
    uint32_t camera = 0;
    std::string file;
    // Each refused path breaks one rule: a climb out of the directory, a leading dot, a further
    // directory, another suffix, a camera number with a letter outside hex, or no name at all.
    const struct {
        const char* path;
        bool ok;
    } paths[] = {
        {"/cameras/0x00530001/events/front-20261218T201503.200Z.jpg", true},
        {"/cameras/0x00530001/events/../catalogue.jsonl", false},
        {"/cameras/0x00530001/events/.hidden.jpg", false},
        {"/cameras/0x00530001/events/a/b.jpg", false},
        {"/cameras/0x00530001/events/clip.mp4", false},
        {"/cameras/0x0053000G/events/a.jpg", false},
        {"/cameras/0x00530001/events/", false},
    };
    for (const auto& p : paths)
        EXPECT_EQ(SnapshotPath(p.path, camera, file), p.ok) << p.path;
    // Asked again because the loop ended on refused paths; camera and file must come from an
    // accepted one before they are compared.
    ASSERT_TRUE(SnapshotPath(paths[0].path, camera, file));
    EXPECT_EQ(camera, 0x00530001u);
    EXPECT_EQ(file, "front-20261218T201503.200Z.jpg");

    // The longest window allowed here is 48 hours, so the row that runs from the 1st to the 18th
    // is refused for its length alone.
    const int64_t now = kT0, max = 48 * 3600 * kS;
    // A null stands for a bound the request left out; with both missing the window is the hour up
    // to now. A toUs of 0 marks rows without exact times to compare.
    const struct {
        const char *from, *to;
        bool ok;
        int64_t fromUs, toUs;
    } windows[] = {
        {nullptr, nullptr, true, now - 3600 * kS, now},
        {"2026-12-18T20:00:00.000Z", "2026-12-18T21:00:00Z", true, 0, 0},
        {"2026-12-18T21:00:00.000Z", "2026-12-18T20:00:00.000Z", false, 0, 0},
        {"2026-12-01T00:00:00.000Z", "2026-12-18T20:00:00.000Z", false, 0, 0}, // too long
        {"yesterday", nullptr, false, 0, 0},
    };
    for (const auto& w : windows) {
        int64_t fromUs = 0, toUs = 0;
        std::string error;
        EXPECT_EQ(TimeWindow(w.from, w.to, now, max, fromUs, toUs, error), w.ok)
            << (w.from ? w.from : "-");
        if (w.ok && w.toUs) {
            EXPECT_EQ(fromUs, w.fromUs);
            EXPECT_EQ(toUs, w.toUs);
        }
        // The accepted row with given times runs from 20:00 to 21:00, so its length is checked
        // instead: 3600 seconds. Its end has no fraction of a second, which must be taken as well.
        if (w.ok && !w.toUs) {
            EXPECT_EQ(toUs - fromUs, 3600 * kS);
        }
    }
}

TEST(Timeline, ACameraRecordedBeforeIsFoundByItsNameBeforeItsNextSegment) {
    vdztest::TempDir dir;
    fs::create_directories(dir / "front");
    fs::create_directories(dir / "empty");
    // An empty catalogue is enough to make the directory count as recorded; the directory beside
    // it has none and must not be found.
    vdztest::WriteFile(dir / "front" / "catalogue.jsonl", "");
    RangeLimits limits;
    limits.recordings = dir.path().string();
    // Nothing is suspended or resumed in this test, so both callbacks do nothing.
    CRangeCache cache(
        limits, [](void*) {}, [](void*) {});
    auto camera = [](uint32_t id, const std::string& name) {
        return "{\"camera\":" + std::to_string(id) + ",\"name\":\"" + name +
               "\",\"state\":\"streaming\"}";
    };
    // No segment has been announced for this camera, so its directory can come only from its name
    // under the recordings root.
    cache.OnCamera(camera(1, "front"));
    cache.OnCamera(camera(2, "empty"));    // nothing recorded there
    cache.OnCamera(camera(3, "../front")); // no camera's name
    // Cut off before its closing brace, so camera 4 must stay unknown.
    cache.OnCamera("{\"camera\":4");
    std::string where;
    ASSERT_TRUE(cache.CameraDir(1, where));
    EXPECT_EQ(where, (dir / "front").string());
    for (uint32_t id : {2u, 3u, 4u})
        EXPECT_FALSE(cache.CameraDir(id, where)) << id;
    // The recorder's own word stands.
    SegmentDoc doc;
    doc.camera = 5;
    doc.name = "back";
    doc.startUs = kT0;
    doc.endUs = kT0 + kS;
    doc.file = "back-x.mp4";
    doc.dir = "/elsewhere/back";
    cache.OnSegment(ToJson(doc));
    // The name given now has a recorded directory of its own under the root, so the test would
    // fail if a status message could override the directory that came with the segment.
    cache.OnCamera(camera(5, "front"));
    ASSERT_TRUE(cache.CameraDir(5, where));
    EXPECT_EQ(where, "/elsewhere/back");
}
