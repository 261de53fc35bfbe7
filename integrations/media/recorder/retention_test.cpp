// Retention by kind over real camera directories: each case writes the
// segment files, the catalogue, the events catalogue and the pins of one
// camera, runs retention at a fake clock and reads back what is left on
// the disk and in the catalogue. And the retention settings from hostile
// files.
#include "retention.h"

#include "motiondoc.h"
#include "testsupport.h"
#include "vudezova-media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace ox::media;
namespace fs = std::filesystem;

namespace {

// kS is 64-bit, so the products built from it are as well; a day in microseconds would overflow an
// int.
constexpr int64_t kS = 1000000, kDay = 86400 * kS;
const int64_t kNow = int64_t(1798761600) * kS; // 2027-01-01T00:00:00Z

// A 60 s segment of 1000 bytes; its file name from its start.
struct Seg {
    // Ties the segment to "@id" in pins and to the names in kept, so it must be unique within its
    // case.
    const char* id; // the test's name for it
    int64_t startUs;
};
struct Event {
    int64_t startUs, endUs; // endUs 0: no end line (the detector stopped)
};

// One camera's footage with its marks, and the names of the segments that should survive. Quota is
// the global one in bytes, 0 for none; as each segment has 1000 bytes, 1500 leaves room for one
// and 2500 for two.
struct Case {
    const char* name;
    CameraRetention policy;
    uint64_t quota;
    std::vector<Seg> segments; // in recording order
    std::vector<Event> events;
    std::vector<std::string> pins; // lines; "@id" pins that segment's file
    std::set<std::string> kept;
};

// The rolls stay at their defaults, 5 s before and 10 s after an event. The times in the event
// cases are worked out from these.
CameraRetention Policy(int64_t continuousDays, int64_t eventDays,
                       CameraRetention::Mode mode = CameraRetention::Mode::kContinuous) {
    CameraRetention r;
    r.continuousDays = continuousDays;
    r.eventDays = eventDays;
    r.mode = mode;
    return r;
}

// The note is an extra member, so each range pin built here also checks that a note does not spoil
// it.
std::string Range(int64_t from, int64_t to) {
    return "{\"start\":\"" + IsoTime(from) + "\",\"end\":\"" + IsoTime(to) + "\",\"note\":\"x\"}";
}

// What Write put on the disk, kept so that a test can get from a segment's short name to its file
// after the run.
struct Camera {
    fs::path dir;
    std::map<std::string, std::string> files; // id -> file name
    std::vector<SegmentDoc> docs;
};

// Segments are written in the order of the case, not by date, because the catalogue's order is the
// recording order that retention goes by. The pins come last, as they need the file names.
Camera Write(const fs::path& root, const Case& c) {
    Camera cam;
    cam.dir = root / "cam";
    fs::create_directories(cam.dir);
    std::string catalogue;
    for (const Seg& s : c.segments) {
        SegmentDoc d;
        d.camera = 1;
        d.name = "cam";
        d.startUs = s.startUs;
        // A segment listed 60 s later starts exactly where this one ends, so neighbours share a
        // boundary.
        d.endUs = s.startUs + 60 * kS;
        d.frames = 1;
        // Equals the size of the file written below, so ClosedBytes can be checked as 1000 for
        // each segment left.
        d.bytes = 1000;
        // Starts must differ within a case, or two segments would share a file. The name begins
        // with the camera's, since Delete unlinks only what SegmentFileName accepts for that
        // camera.
        d.file = "cam-" + FileStamp(s.startUs) + ".mp4";
        d.dir = cam.dir.string();
        vdztest::WriteFile(cam.dir / d.file, std::string(1000, 'v'));
        cam.files[s.id] = d.file;
        cam.docs.push_back(d);
        catalogue += ToJson(d) + "\n";
    }
    vdztest::WriteFile(cam.dir / VDZ_MEDIA_CATALOGUE, catalogue);
    std::string events;
    for (const Event& e : c.events) {
        MotionDoc m;
        m.camera = 1;
        m.name = "cam";
        m.startUs = e.startUs;
        m.score = 0.1;
        // An event that ended gets two lines with the same start, one open and one ended, which
        // Refresh joins into one span. With endUs 0 only the open line is written.
        events += ToJson(m) + "\n";
        if (e.endUs != 0) {
            m.ended = true;
            m.endUs = e.endUs;
            events += ToJson(m) + "\n";
        }
    }
    vdztest::WriteFile(cam.dir / VDZ_MEDIA_EVENTS, events);
    std::string pins;
    // "@filed" becomes a file pin with that segment's real name. Other entries go in as they are,
    // which lets a case include lines that are no pin.
    for (const std::string& p : c.pins)
        pins += (p[0] == '@' ? "{\"file\":\"" + cam.files[p.substr(1)] + "\"}" : p) + "\n";
    vdztest::WriteFile(cam.dir / kPinsFile, pins);
    return cam;
}

// Looks at the files themselves, not at the catalogue; the test checks the catalogue separately.
std::set<std::string> Left(const Camera& cam) {
    std::set<std::string> ids;
    for (const auto& [id, file] : cam.files)
        if (fs::exists(cam.dir / file))
            ids.insert(id);
    return ids;
}

const int64_t kOld = kNow - 5 * kDay; // past two days, within ten

// In the first case event12d has an event but is past ten days. The event in event5d ends at 20 s
// and its post-roll at 30 s, so none5d, which starts at 60 s, is continuous and goes after two
// days. In the full quota case 3000 bytes exceed 1500; loose goes, and the 2000 pinned bytes stay
// although they are still over. With a quota of 2500, deleting none1 is enough, and the older
// event segment is left alone.
const Case kCases[] = {
    {"continuous goes after its days, event footage after its own",
     Policy(2, 10),
     0,
     {{"event12d", kNow - 12 * kDay},
      {"event5d", kOld},
      {"none5d", kOld + 60 * kS},
      {"none1d", kNow - kDay}},
     {{kNow - 12 * kDay + 10 * kS, kNow - 12 * kDay + 20 * kS}, {kOld + 10 * kS, kOld + 20 * kS}},
     {},
     {"event5d", "none1d"}},
    {"pre-roll and post-roll make the neighbours event footage",
     Policy(2, 10),
     0,
     {{"before", kOld},
      {"during", kOld + 60 * kS},
      {"after", kOld + 120 * kS},
      {"later", kOld + 180 * kS}},
     // starts 3 s into "during" (pre-roll 5 s reaches "before"), ends 10 s
     // before "after" begins (post-roll 10 s reaches it)
     {{kOld + 63 * kS, kOld + 110 * kS}},
     {},
     {"before", "during", "after"}},
    {"an event without its end protects an hour, not for ever",
     Policy(2, 10),
     0,
     {{"open", kOld}, {"hourlater", kOld + 2 * 3600 * kS}},
     {{kOld + 10 * kS, 0}},
     {},
     {"open"}},
    {"pins survive their age",
     Policy(1, 1),
     0,
     {{"ranged", kOld}, {"filed", kOld + 60 * kS}, {"loose", kOld + 120 * kS}},
     {},
     {Range(kOld + 30 * kS, kOld + 40 * kS), "@filed", "not a pin", "{\"file\":\"../x.mp4\"}"},
     {"ranged", "filed"}},
    {"pins survive a full quota",
     Policy(0, 0),
     1500,
     {{"ranged", kOld}, {"loose", kOld + 60 * kS}, {"filed", kOld + 120 * kS}},
     {},
     {Range(kOld, kOld + 1 * kS), "@filed"},
     {"ranged", "filed"}},
    {"the quota takes continuous footage before an older event's",
     Policy(0, 0),
     2500,
     {{"event", kOld}, {"none1", kOld + 60 * kS}, {"none2", kOld + 600 * kS}},
     {{kOld + 10 * kS, kOld + 20 * kS}},
     {},
     {"event", "none2"}},
    // What a camera recorded before it was switched to events mode is
    // continuous footage: its days, not the minutes a pre-roll lasts.
    {"events mode keeps earlier footage with no event for its days",
     Policy(2, 10, CameraRetention::Mode::kEvents),
     0,
     {{"quiet", kNow - 3 * kDay},
      {"event", kNow - 3 * kDay + 60 * kS},
      {"quiet2", kNow - kDay},
      {"recent", kNow - 70 * kS}},
     {{kNow - 3 * kDay + 70 * kS, kNow - 3 * kDay + 80 * kS}},
     {},
     {"event", "quiet2", "recent"}},
    // The clock stepped back while recording: the newer segment carries the
    // older date, and is not deleted before the one recorded first.
    {"recording order, not dates, decides who goes first",
     Policy(2, 10),
     0,
     {{"first", kNow - kDay}, {"second", kNow - 5 * kDay}},
     {},
     {},
     {"first", "second"}},
    {"a camera's continuous bytes",
     [] {
         // Both day limits stay 0, so only the byte limit can delete anything here.
         CameraRetention r;
         // The three segments without an event make 3000 bytes, so none1 goes. The event's 1000
         // bytes do not count towards the limit; if they did, none2 would go too.
         r.continuousBytes = 2000;
         return r;
     }(),
     0,
     {{"none1", kOld},
      {"event", kOld + 60 * kS},
      {"none2", kOld + 120 * kS},
      {"none3", kOld + 180 * kS}},
     {{kOld + 70 * kS, kOld + 80 * kS}},
     {},
     {"event", "none2", "none3"}},
};

// Runs every case through the same steps: write the camera, load its catalogue, enforce twice,
// then compare the disk, the catalogue, the counters and the log with what the case expects.
TEST(Retention, KindsAgesPinsAndQuotas) {
    for (const Case& c : kCases) {
        // Adds the case's name to any failure, as all cases share the same assertions.
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no files or catalogue lines carry over.
        vdztest::TempDir tmp;
        const Camera cam = Write(tmp.path(), c);
        RetentionPolicy policy;
        policy.defaults = c.policy;
        // A fixed clock keeps the ages exact: kOld is five days old however long the test takes.
        policy.nowUs = [] { return kNow; };
        std::vector<std::string> log;
        // The floor is 0 and the disk reports endless room, so only days, byte limits and the
        // quota can delete. log is declared before r because the callback refers to it.
        CRetention r(
            tmp.path().string(), c.quota, 0, [](const std::string&) { return UINT64_MAX; },
            [&](const std::string& line) { log.push_back(line); }, policy);
        for (const SegmentDoc& d : ReadCatalogue(cam.dir.string()))
            r.Add(d);
        r.Enforce(0);
        r.Enforce(0); // a second pass changes nothing and says nothing new
        EXPECT_EQ(Left(cam), c.kept);
        // The catalogue lists what is left, in recording order.
        std::vector<std::string> listed, want;
        for (const SegmentDoc& d : ReadCatalogue(cam.dir.string()))
            listed.push_back(d.file);
        // Built from the segments, not from kept: a std::set is sorted by name and would lose the
        // recording order.
        for (const Seg& s : c.segments)
            if (c.kept.count(s.id))
                want.push_back(cam.files.at(s.id));
        EXPECT_EQ(listed, want);
        // Also shows that nothing was merely dropped from the count, since Delete raises a counter
        // only when the file is gone.
        EXPECT_EQ(r.Deleted(), c.segments.size() - c.kept.size());
        EXPECT_EQ(r.ClosedBytes(), 1000 * c.kept.size());
        const auto lines = [&](const std::string& text) {
            return std::count_if(log.begin(), log.end(), [&](const std::string& l) {
                return l.find(text) != std::string::npos;
            });
        };
        // One log line for each deletion over both passes. The cast gives both sides a signed
        // type.
        EXPECT_EQ(lines("deleted "), long(r.Deleted()));
        // True just for the case with both a quota and pins. One message is expected, not two,
        // though Enforce ran twice and was over the quota both times: m_bOnlyPinned holds the
        // second back.
        const bool pinnedOnly = c.quota != 0 && !c.pins.empty();
        EXPECT_EQ(lines("only pinned segments are left"), pinnedOnly ? 1 : 0);
    }
}

// Events the detector appends later and pins an operator adds later are
// read at the next pass: footage that became an event's, or was pinned,
// stays.
TEST(Retention, EventsAndPinsThatComeLaterAreSeen) {
    vdztest::TempDir tmp;
    // The segments lie 600 s apart. a ends at 60 s, far more than a pre-roll before the event that
    // is added at 610 s, so it remains continuous footage.
    Case c{"later", Policy(2, 10),
           0,       {{"a", kOld}, {"b", kOld + 600 * kS}, {"c", kOld + 1200 * kS}},
           {},      {},
           {}};
    const Camera cam = Write(tmp.path(), c);
    // Shortly after the last segment, when none is near two days old. The clock function refers to
    // this variable, so assigning to it later moves the time.
    int64_t now = kOld + 1300 * kS;
    RetentionPolicy policy;
    policy.defaults = c.policy;
    policy.nowUs = [&] { return now; };
    CRetention r(
        tmp.path().string(), 0, 0, [](const std::string&) { return UINT64_MAX; },
        [](const std::string&) {}, policy);
    for (const SegmentDoc& d : ReadCatalogue(cam.dir.string()))
        r.Add(d);
    // Deletes nothing but classifies all three as continuous. The second pass must therefore
    // revise kinds that are already set.
    r.Enforce(0);
    EXPECT_EQ(Left(cam), (std::set<std::string>{"a", "b", "c"}));
    // Has no end, so it counts for an hour from its start.
    MotionDoc m;
    m.camera = 1;
    m.startUs = kOld + 610 * kS;
    // Appended, not rewritten, so the next pass has to pick it up behind what it has already read.
    ASSERT_TRUE(AppendJsonLines((cam.dir / VDZ_MEDIA_EVENTS).string(), ToJson(m) + "\n"));
    // The file was empty at the first pass. Its changed text is what makes Refresh take over the
    // new pins.
    vdztest::WriteFile(cam.dir / kPinsFile, "{\"file\":\"" + cam.files.at("c") + "\"}\n");
    // All three segments are now about five days old: past the two days for continuous footage,
    // within the ten for event footage.
    now = kNow;
    r.Enforce(0);
    EXPECT_EQ(Left(cam), (std::set<std::string>{"b", "c"}));
}

// Pin requests edit the camera's pins file, which an operator may edit
// too: pins added once, taken away exactly, the operator's lines kept,
// every malformed request answered with why, and nothing written for it.
TEST(Retention, PinRequestsEditThePinsFile) {
    vdztest::TempDir tmp;
    // The directory has to exist, because EditPins refuses a camera without one. No "yard" is
    // made, for the step that expects that refusal.
    const fs::path cam = tmp.path() / "front";
    fs::create_directories(cam);
    // Not JSON, so it is no pin: the first reply counts 1, not 2, yet the line must still be there
    // at the end.
    vdztest::WriteFile(cam / kPinsFile, "# the operator's\n");
    const std::string root = tmp.path().string();
    // Members without the braces, so that each step can put its own action in front.
    const std::string range =
        R"("camera":"front","start":"2026-12-18T20:00:00Z","end":"2026-12-18T20:30:00Z")";
    const std::string file = R"("camera":"front","file":"front-20261218T201500.000Z.mp4")";
    // The order matters, as each step works on the file the previous ones left. The count goes 1,
    // still 1 for the same range without its note, 2 with the file pin, 1 once the range is
    // unpinned, and 1 again when there is nothing left to take away. The remaining steps are
    // refused.
    const struct {
        std::string request, reply;
    } kSteps[] = {
        {"{\"action\":\"pin\"," + range + ",\"note\":\"break-in\"}", R"({"ok":true,"pins":1})"},
        {"{\"action\":\"pin\"," + range + "}", R"({"ok":true,"pins":1})"},
        {"{\"action\":\"pin\"," + file + "}", R"({"ok":true,"pins":2})"},
        {"{\"action\":\"unpin\"," + range + "}", R"({"ok":true,"pins":1})"},
        {"{\"action\":\"unpin\"," + range + "}", R"({"ok":true,"pins":1})"},
        {"{\"action\":\"keep\"," + range + "}",
         R"({"ok":false,"error":"not a pin request: \"action\" is \"pin\" or \"unpin\""})"},
        {R"({"action":"pin","camera":"yard","file":"yard-20261218T201500.000Z.mp4"})",
         R"({"ok":false,"error":"no recordings of camera yard"})"},
        {R"({"action":"pin","camera":"..","file":"x"})",
         R"({"ok":false,"error":"\"camera\" is no camera name"})"},
        {R"({"action":"pin","camera":"front","file":"../catalogue.jsonl"})",
         R"({"ok":false,"error":"a pin is a segment's \"file\" or a \"start\" and \"end\" in UTC"})"},
        {R"({"action":"pin","camera":"front","start":"2026-12-18T21:00:00Z","end":"2026-12-18T20:00:00Z"})",
         R"({"ok":false,"error":"a pin is a segment's \"file\" or a \"start\" and \"end\" in UTC"})"},
        {"[1]", R"({"ok":false,"error":"not a pin request: \"action\" is \"pin\" or \"unpin\""})"},
        {std::string(5000, ' '), R"({"ok":false,"error":"the request has more than 4096 bytes"})"},
    };
    // The cut keeps the request of 5000 spaces from filling a failure message.
    for (const auto& step : kSteps)
        EXPECT_EQ(EditPins(root, step.request), step.reply) << step.request.substr(0, 80);
    // The range and its note are gone, the file pin is left, and the operator's line still comes
    // first because new pins go to the end.
    EXPECT_EQ(vdztest::ReadFile(cam / kPinsFile),
              "# the operator's\n{\"file\":\"front-20261218T201500.000Z.mp4\"}\n");
    // The refused request for yard must not have created its directory.
    EXPECT_FALSE(fs::exists(tmp.path() / "yard"));
}

TEST(Retention, SettingsKeepTheirDefaultsWhenBad) {
    // Three global lines are bad: an unknown mode, event_days below continuous_days and a pre_roll
    // above 3600. The keys of yard and gate are good, and the last line has a name that must not
    // become a camera.
    const std::string text = "mode = sometimes\n"
                             "continuous_days = 3\n"
                             "event_days = 2\n"
                             "pre_roll = 99999\n"
                             "yard.mode = events\n"
                             "yard.continuous_bytes = 5000\n"
                             "gate.event_days = 30\n"
                             "gate.mode = off\n"
                             "x-.y.mode = events\n";
    std::vector<std::string> logs;
    vdz_settings f;
    vdz_settings_init(&f, "media recorder", nullptr, 0);
    // Captures nothing, so it converts to a plain function pointer. The vector reaches it through
    // logContext, which arrives as self.
    f.log = [](void* self, const char* line) {
        static_cast<std::vector<std::string>*>(self)->push_back(line);
    };
    f.logContext = &logs;
    ASSERT_EQ(vdz_settings_parse(&f, text.data(), text.size()), VDZ_SETTINGS_READ);
    // The text was parsed from memory, so the name that the expected messages begin with is set by
    // hand.
    std::snprintf(f.file, sizeof f.file, "media-recorder.conf");
    const RetentionPolicy p = ReadRetentionPolicy(f);
    // The settings can be released before the checks, since the policy holds its own numbers and
    // strings.
    vdz_settings_done(&f);
    EXPECT_EQ(p.defaults.mode, CameraRetention::Mode::kContinuous);
    EXPECT_EQ(p.defaults.continuousDays, 3);
    EXPECT_EQ(p.defaults.eventDays, 3); // never shorter than continuous footage's
    // The refused 99999 leaves the default in place; it is not cut down to the maximum of 3600.
    EXPECT_EQ(p.defaults.preRollUs, 5 * kS);
    EXPECT_EQ(p.For("yard").mode, CameraRetention::Mode::kEvents);
    EXPECT_EQ(p.For("yard").continuousBytes, 5000u);
    // Not set for yard, so it comes from the global line.
    EXPECT_EQ(p.For("yard").continuousDays, 3);
    // Accepted because 30 is not below the 3 days that gate inherits for continuous footage.
    EXPECT_EQ(p.For("gate").eventDays, 30);
    EXPECT_EQ(p.For("gate").mode, CameraRetention::Mode::kOff);
    // A camera with no keys of its own gets the defaults, here with the mode that survived the bad
    // line.
    EXPECT_EQ(p.For("other").mode, CameraRetention::Mode::kContinuous);
    // yard and gate; x-.y was refused as a name.
    EXPECT_EQ(p.cameras.size(), 2u);
    const std::vector<std::string> want = {
        "media recorder: media-recorder.conf line 1: mode = sometimes is neither continuous, "
        "events nor off; using continuous",
        "media recorder: media-recorder.conf line 3: event_days = 2 is shorter than "
        "continuous_days; using 3",
        "media recorder: media-recorder.conf line 4: pre_roll = 99999 is out of range (0 to "
        "3600); using 5",
    };
    // At least, not exactly: other messages may be logged as well. The loop looks for each
    // expected line without regard to order.
    ASSERT_GE(logs.size(), want.size());
    for (const std::string& line : want)
        EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
}

} // namespace
