// Segment documents: the UTC times they carry, what a catalogue line may
// name (a file in the camera's directory, nothing else), and the catalogue
// files a reader refuses or reads only in part.
#include "catalogue.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace ox::media;

namespace {

// ParseIsoTime must undo what IsoTime writes, and FileStamp gives the same instant without dashes
// or colons. The accepted rows fix how a fraction scales: ".1" is a tenth of a second, 100000 us,
// not one millisecond, and no fraction at all means zero.
TEST(Catalogue, TimesRoundTripAndMalformedOnesAreRefused) {
    const int64_t us = 1797624900123000; // 2026-12-18T20:15:00.123Z
    EXPECT_EQ(IsoTime(us), "2026-12-18T20:15:00.123Z");
    EXPECT_EQ(FileStamp(us), "20261218T201500.123Z");
    struct Case {
        const char* text;
        bool ok;
        int64_t us;
    } cases[] = {
        {"2026-12-18T20:15:00.123Z", true, 1797624900123000},
        {"2026-12-18T20:15:00Z", true, 1797624900000000},
        {"2026-12-18T20:15:00.1Z", true, 1797624900100000},
        {"1970-01-01T00:00:00Z", true, 0},
        {"2026-12-18T20:15:00", false, 0},       // no zone
        {"2026-12-18T20:15:00+01:00", false, 0}, // only UTC
        {"2026-13-18T20:15:00Z", false, 0},
        {"2026-12-18T20:15:00.Z", false, 0},
        {"yesterday", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the 1970 row, whose right answer is 0, passes only if the parser
        // really stored a value.
        int64_t got = -1;
        EXPECT_EQ(ParseIsoTime(c.text, got), c.ok) << c.text;
        // On refusal only the return value is promised, so what the parser left in the output is
        // not checked.
        if (c.ok) {
            EXPECT_EQ(got, c.us) << c.text;
        }
    }
}

// Writes one document, reads it back, then spoils just its file member to show that a line cannot
// lead a reader out of the camera's directory.
TEST(Catalogue, ALineNamesOnlyAFileInItsOwnDirectory) {
    SegmentDoc doc;
    // 0x00530001 is 83 * 65536 + 1 = 5439489, the decimal number the JSON below must carry.
    doc.camera = 0x00530001;
    doc.name = "door";
    doc.startUs = 1797624900000000;
    // 10.04 s after the start, which at 25 frames a second makes the 251 frames below.
    doc.endUs = 1797624910040000;
    doc.frames = 251;
    doc.bytes = 123456;
    doc.file = "door-20261218T201500.000Z.mp4";
    doc.dir = "/var/lib/rec/door";
    const std::string json = ToJson(doc);
    // Compares the whole text, so member order, number format and the milliseconds in the times
    // are all fixed here; changing any of them in ToJson fails this test.
    EXPECT_EQ(json, "{\"camera\":5439489,\"name\":\"door\",\"start\":\"2026-12-18T20:15:00.000Z\","
                    "\"end\":\"2026-12-18T20:15:10.040Z\",\"frames\":251,\"bytes\":123456,"
                    "\"file\":\"door-20261218T201500.000Z.mp4\",\"dir\":\"/var/lib/rec/door\"}");
    SegmentDoc back;
    ASSERT_TRUE(FromJson(json, back));
    EXPECT_EQ(back.camera, doc.camera);
    EXPECT_EQ(back.startUs, doc.startUs);
    EXPECT_EQ(back.endUs, doc.endUs);
    EXPECT_EQ(back.frames, doc.frames);
    EXPECT_EQ(back.file, doc.file);

    for (const char* file : {"../../etc/passwd", "/etc/passwd", "a/b.mp4", ".hidden", ""}) {
        std::string bad = json;
        // The full file name occurs once in the text, and the rest of the line stays valid, so a
        // refusal can only come from the name put in its place.
        bad.replace(bad.find(doc.file), doc.file.size(), file);
        EXPECT_FALSE(FromJson(bad, back)) << file;
    }
    EXPECT_FALSE(FromJson("{\"camera\":-1,\"name\":\"x\"}", back));
    EXPECT_FALSE(FromJson("not json", back));
}

// A small valid document for the file tests below. Frames, bytes and dir keep their defaults, and
// a reader must still accept such a line.
SegmentDoc Doc(const std::string& file) {
    SegmentDoc doc;
    doc.camera = 0x00530001;
    doc.name = "door";
    doc.startUs = 1797624900000000;
    doc.endUs = 1797624910040000;
    doc.file = file;
    return doc;
}

TEST(Catalogue, FilesTooLargeOrOfTheWrongKindAreRefusedUnreadAndLogged) {
    namespace fs = std::filesystem;
    // The lambdas in the table capture this by reference, so it has to be declared before them and
    // outlive the loop that calls them.
    const std::string line = ToJson(Doc("a.mp4")) + "\n";
    struct Case {
        const char* what;
        // Creates the catalogue at the given path inside a fresh directory; doing nothing stands
        // for a camera that has no catalogue yet.
        std::function<void(const fs::path&)> make;
        size_t docs, bad;
        const char* logged; // null: nothing logged, not refused
    } cases[] = {
        {"none", [](const fs::path&) {}, 0, 0, nullptr},
        {"one byte over the limit: a line, then zeros",
         [&](const fs::path& f) {
             vdztest::WriteFile(f, line);
             // Grows the file to 64 MiB + 1 = 67108865 bytes without writing them. The good first
             // line must not be returned either, since the size is checked before reading.
             fs::resize_file(f, kMaxCatalogueBytes + 1); // sparse: zeros after the line
         },
         0, 0, "is 67108865 bytes, more than the 67108864 a catalogue may have: not read"},
        {"a directory", [](const fs::path& f) { fs::create_directory(f); }, 0, 0,
         "is no regular file: not read"},
        {"a FIFO, which must not block the reader",
         [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, 0, 0,
         "is no regular file: not read"},
        // Lines past the line limit are dropped whole, a last line without
        // its newline is read, and the rest of the file is not lost.
        {"overlong and malformed lines among good ones",
         [&](const fs::path& f) {
             // Three lines count as bad: 65537 x's, 196608 zero bytes and "not json". The blank
             // line after them is not counted, and the documents before and after are both
             // returned.
             vdztest::WriteFile(f, line + std::string(kMaxCatalogueLine + 1, 'x') + "\n" +
                                       std::string(3 * kMaxCatalogueLine, '\0') + "\n" +
                                       "not json\n\n" + ToJson(Doc("b.mp4")));
         },
         2, 3, nullptr},
        {"a line just at the limit is read",
         [&](const fs::path& f) {
             // Trailing spaces are legal after a JSON value, so padding to exactly 65536 bytes
             // keeps the document valid. The newline does not count towards the limit.
             std::string doc = ToJson(Doc("c.mp4"));
             vdztest::WriteFile(f, doc + std::string(kMaxCatalogueLine - doc.size(), ' ') + "\n");
         },
         1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vdztest::TempDir dir;
        c.make(dir / "catalogue.jsonl");
        std::vector<std::string> log;
        CatalogueIssues issues;
        // A stale count from an earlier call: ReadCatalogue must reset it, even when the file is
        // absent or refused.
        issues.bad = 99;
        const auto docs = ReadCatalogue(dir.path().string(), &issues,
                                        [&](const std::string& text) { log.push_back(text); });
        EXPECT_EQ(docs.size(), c.docs);
        EXPECT_EQ(issues.bad, c.bad);
        // Skipped lines alone are no refusal: the row with three bad lines expects neither the
        // flag nor a log line.
        EXPECT_EQ(issues.refused, c.logged != nullptr);
        if (c.logged) {
            // Must be an ASSERT, because the next line indexes the first entry.
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], "catalogue " + (dir / "catalogue.jsonl").string() + " " + c.logged);
        } else {
            EXPECT_TRUE(log.empty()) << log[0];
        }
    }
}

// Only names the recorder gives are its segments: what retention may delete
// and the status page may serve.
TEST(Catalogue, OnlyTheRecordersOwnNamesAreSegmentFiles) {
    // The suffix rows probe both ends of 1..99, and the stamp must be a real date with its point.
    // In the last two rows the file does begin with the camera's name and a dash, so it is the
    // camera name itself that rules them out.
    const struct {
        const char* camera;
        const char* file;
        bool segment;
    } cases[] = {
        {"front", "front-20261218T201500.123Z.mp4", true},
        {"front", "front-20261218T201500.123Z-2.mp4", true},
        {"front", "front-20261218T201500.123Z-99.mp4", true},
        {"front", "front-20261218T201500.123Z-100.mp4", false},
        {"front", "front-20261218T201500.123Z-0.mp4", false},
        {"front", "front-20261218T201500.123Z-.mp4", false},
        {"front", "yard-20261218T201500.123Z.mp4", false},
        {"front", "front-20261218T201500.123Z.mp4.mp4", false},
        {"front", "front-20261318T201500.123Z.mp4", false}, // month 13
        {"front", "front-2026121xT201500.123Z.mp4", false},
        {"front", "front-20261218T201500.123Z.MP4", false},
        {"front", "front-20261218T201500123Z.mp4", false},
        {"front", "catalogue.jsonl", false},
        {"front", "front-.mp4", false},
        {"front", "../front-20261218T201500.123Z.mp4", false},
        {"fr/nt", "fr/nt-20261218T201500.123Z.mp4", false},
        {"", "-20261218T201500.123Z.mp4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SegmentFileName(c.camera, c.file), c.segment) << c.file;
    int64_t start = 0;
    // The "-2" only tells apart files with the same stamp; it must not change the time read from
    // the name.
    ASSERT_TRUE(SegmentFileStart("front", "front-20261218T201500.123Z-2.mp4", start));
    EXPECT_EQ(IsoTime(start), "2026-12-18T20:15:00.123Z");
}

} // namespace
