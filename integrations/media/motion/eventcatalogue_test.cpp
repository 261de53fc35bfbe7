// Motion documents and the events catalogue: the document read back as
// written and refused when malformed; the catalogue bounded (the oldest
// events go with their snapshots), read back after a restart, a line torn
// by a crash skipped without spoiling the next, a file too large set aside.
#include "eventcatalogue.h"

#include "testsupport.h"
#include "vudezova-media.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ox::media;
namespace fs = std::filesystem;

namespace {

// Checks the motion document's JSON form first, then the catalogue on real files in a temporary
// directory. Doc makes numbered sample events, and Catalogue supplies the directory, the file path
// and the collected log lines. The catalogue tests load, append and then often load a second
// object from the same file, so that what reached the disk is compared with what was held in
// memory.
constexpr int64_t kT0 = 1797624900000000; // 2026-12-18T20:15:00Z

// Events start a minute apart, so each i is an event of its own, while Doc(i, false) and Doc(i,
// true) share a start time and count as one. An ended event lasts 4.5 seconds. The fractions are
// exact in binary, which keeps their text form short.
MotionDoc Doc(int i, bool ended) {
    MotionDoc d;
    d.camera = 0x00530001;
    d.name = "door";
    d.startUs = kT0 + int64_t(i) * 60000000;
    d.ended = ended;
    d.endUs = ended ? d.startUs + 4500000 : 0;
    d.score = 0.125;
    d.box = {0.25, 0.5, 0.125, 0.375};
    d.snapshot = "door-" + std::to_string(i) + ".jpg";
    d.dir = "/var/lib/rec/door";
    return d;
}

TEST(MotionDocument, WrittenAndReadBack) {
    // The camera is written in decimal: 0x00530001 is 83 * 65536 + 1 = 5439489.
    EXPECT_EQ(ToJson(Doc(0, true)),
              "{\"camera\":5439489,\"name\":\"door\",\"state\":\"end\","
              "\"start\":\"2026-12-18T20:15:00.000Z\",\"end\":\"2026-12-18T20:15:04.500Z\","
              "\"score\":0.125,\"box\":{\"x\":0.25,\"y\":0.5,\"w\":0.125,\"h\":0.375},"
              "\"snapshot\":\"door-0.jpg\",\"dir\":\"/var/lib/rec/door\"}");
    for (bool ended : {false, true}) {
        MotionDoc back;
        ASSERT_TRUE(FromJson(ToJson(Doc(3, ended)), back));
        EXPECT_EQ(ToJson(back), ToJson(Doc(3, ended)));
    }
    // An empty snapshot name leaves the key out altogether instead of writing an empty string.
    MotionDoc none = Doc(1, false);
    none.snapshot.clear();
    EXPECT_EQ(ToJson(none).find("snapshot"), std::string::npos);
}

TEST(MotionDocument, MalformedOnesAreRefused) {
    const std::string good = ToJson(Doc(0, true));
    // `from` must occur in the good text: replace throws when find returns npos, so a change of
    // format cannot quietly turn a case into the unaltered document.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Each text breaks one rule, such as an ended event without its end time or a score above 1.
    // The snapshot cases matter because Trim joins that name to the directory and deletes the
    // file.
    const std::string bad[] = {
        "",
        "[]",
        "not json",
        good.substr(0, good.size() - 1),
        with("\"state\":\"end\"", "\"state\":\"over\""),
        with("\"end\":\"2026-12-18T20:15:04.500Z\",", ""),
        with("\"score\":0.125", "\"score\":1.5"),
        with("\"x\":0.25", "\"x\":-0.25"),
        with("\"camera\":5439489", "\"camera\":\"5439489\""),
        with("\"start\":\"2026-12-18T20:15:00.000Z\"", "\"start\":\"yesterday\""),
        with("door-0.jpg", "../../etc/passwd"),
        with("door-0.jpg", ".hidden"),
    };
    for (const std::string& text : bad) {
        MotionDoc d;
        EXPECT_FALSE(FromJson(text, d)) << text;
    }
}

// tmp is declared before dir and file, which are initialised from it. The log function captures
// this, so the object must outlive the catalogues it makes.
struct Catalogue {
    vdztest::TempDir tmp;
    std::vector<std::string> logged;
    std::string dir = tmp.path().string();
    fs::path file = tmp.path() / VDZ_MEDIA_EVENTS;
    CEventCatalogue Make(size_t max) {
        return CEventCatalogue(dir, max, [this](const std::string& l) { logged.push_back(l); });
    }
};

TEST(MotionCatalogue, BoundedOldestGoWithTheirSnapshots) {
    Catalogue c;
    CEventCatalogue cat = c.Make(10);
    cat.Load();
    // Events 0 to 9 fit. The start of event 10 makes eleven, so Trim keeps 9 and drops 0 and 1;
    // its end then replaces the start in memory and adds one line to the file.
    for (int i = 0; i < 11; ++i) {
        vdztest::WriteFile(c.tmp.path() / Doc(i, false).snapshot, "jpeg");
        ASSERT_TRUE(cat.Append(Doc(i, false)));
        ASSERT_TRUE(cat.Append(Doc(i, true)));
    }
    // The eleventh event made eleven: a tenth of ten and one more went,
    // leaving events 2..10.
    ASSERT_EQ(cat.Events().size(), 9u);
    EXPECT_EQ(cat.Events().front().startUs, Doc(2, true).startUs);
    EXPECT_FALSE(fs::exists(c.tmp.path() / Doc(0, true).snapshot));
    EXPECT_FALSE(fs::exists(c.tmp.path() / Doc(1, true).snapshot));
    EXPECT_TRUE(fs::exists(c.tmp.path() / Doc(2, true).snapshot));
    EXPECT_FALSE(fs::exists(c.dir + "/" VDZ_MEDIA_EVENTS ".new"));

    // A restart reads the same events: one per event, its end line.
    CEventCatalogue again = c.Make(10);
    again.Load();
    // The file has ten lines for nine events, since event 10 has both a start and an end line;
    // loading folds them together.
    ASSERT_EQ(again.Events().size(), 9u);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(ToJson(again.Events()[i]), ToJson(Doc(int(i) + 2, true)));
    EXPECT_TRUE(c.logged.empty());
}

TEST(MotionCatalogue, ATornLineIsSkippedAndTheNextOneStandsAlone) {
    Catalogue c;
    const std::string whole = ToJson(Doc(0, false)) + "\n";
    const std::string torn = ToJson(Doc(0, true));
    // One good line, one complete but unreadable line, and half a line without a newline: the last
    // two are both counted as skipped.
    vdztest::WriteFile(c.file, whole + "garbage\n" + torn.substr(0, torn.size() / 2));
    CEventCatalogue cat = c.Make(100);
    cat.Load();
    ASSERT_EQ(cat.Events().size(), 1u);
    // The torn line was this event's end, so the event is still open.
    EXPECT_FALSE(cat.Events()[0].ended);
    ASSERT_EQ(c.logged.size(), 1u);
    EXPECT_NE(c.logged[0].find("2 lines skipped"), std::string::npos) << c.logged[0];
    ASSERT_TRUE(cat.Append(Doc(1, false)));

    CEventCatalogue again = c.Make(100);
    again.Load();
    // Had the new line joined the torn half, both would be unreadable and only one event would
    // come back.
    ASSERT_EQ(again.Events().size(), 2u);
    EXPECT_EQ(again.Events()[1].startUs, Doc(1, false).startUs);
}

TEST(MotionCatalogue, AFileTooLargeOrNotAFileIsSetAside) {
    Catalogue c;
    vdztest::WriteFile(c.file, ToJson(Doc(0, false)) + "\n");
    // One byte over the limit is enough: the first line is still valid, yet nothing is read from
    // the file.
    fs::resize_file(c.file, kMaxEventsBytes + 1); // sparse: costs no disk
    CEventCatalogue cat = c.Make(100);
    cat.Load();
    EXPECT_TRUE(cat.Events().empty());
    ASSERT_EQ(c.logged.size(), 1u);
    EXPECT_TRUE(fs::exists(c.dir + "/" VDZ_MEDIA_EVENTS ".refused"));
    ASSERT_TRUE(cat.Append(Doc(1, false)));
    // The refused file was moved away, so the new one holds just this line, with no leading
    // newline.
    EXPECT_EQ(vdztest::ReadFile(c.file), ToJson(Doc(1, false)) + "\n");

    Catalogue d;
    // A directory in the catalogue's place is refused too, with one log line.
    fs::create_directory(d.file);
    CEventCatalogue other = d.Make(100);
    other.Load();
    EXPECT_EQ(d.logged.size(), 1u);
}

} // namespace
