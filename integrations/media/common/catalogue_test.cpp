// Segment documents: the UTC times they carry, and what a catalogue line
// may name (a file in the camera's directory, nothing else).
#include "catalogue.h"

#include <gtest/gtest.h>

using namespace ox::media;

namespace {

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
        int64_t got = -1;
        EXPECT_EQ(ParseIsoTime(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.us) << c.text;
        }
    }
}

TEST(Catalogue, ALineNamesOnlyAFileInItsOwnDirectory) {
    SegmentDoc doc;
    doc.camera = 0x00530001;
    doc.name = "door";
    doc.startUs = 1797624900000000;
    doc.endUs = 1797624910040000;
    doc.frames = 251;
    doc.bytes = 123456;
    doc.file = "door-20261218T201500.000Z.mp4";
    doc.dir = "/var/lib/rec/door";
    const std::string json = ToJson(doc);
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
        bad.replace(bad.find(doc.file), doc.file.size(), file);
        EXPECT_FALSE(FromJson(bad, back)) << file;
    }
    EXPECT_FALSE(FromJson("{\"camera\":-1,\"name\":\"x\"}", back));
    EXPECT_FALSE(FromJson("not json", back));
}

} // namespace
