// The playback's index against real catalogue files: a large one read
// once, lines the recorder appends read alone, a catalogue rewritten by
// retention or removed taken as it now is, damaged lines skipped; and
// playback requests of every malformed kind refused before anything is
// copied.
#include "player.h"
#include "ratelimit.h"
#include "segmentindex.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ox::media;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kStart = 1800000000000000;
constexpr int64_t kTen = 10000000; // one segment: 10 s

SegmentDoc Doc(uint32_t camera, const std::string& name, int i) {
    SegmentDoc d;
    d.camera = camera;
    d.name = name;
    d.startUs = kStart + i * kTen;
    d.endUs = d.startUs + kTen;
    d.frames = 250;
    d.bytes = 1000;
    d.file = name + "-" + FileStamp(d.startUs) + ".mp4";
    return d;
}

TEST(SegmentIndex, FollowsTheCataloguesAsTheyGrowAndAreRewritten) {
    vdztest::TempDir dir;
    const fs::path front = dir / "front", yard = dir / "yard";
    fs::create_directories(front);
    fs::create_directories(yard);
    constexpr int kCount = 20000;
    std::string text;
    for (int i = 0; i < kCount; ++i)
        text += ToJson(Doc(1, "front", i)) + "\n";
    text += "not a document\n";
    vdztest::WriteFile(front / "catalogue.jsonl", text);
    ASSERT_TRUE(RewriteCatalogue(yard.string(), {Doc(2, "yard", 0), Doc(2, "yard", 5)}));

    CSegmentIndex index(dir.path().string());
    // Segments 100 to 102 overlap [100 s + 5, 120 s + 5).
    auto found = index.Find(1, kStart + 100 * kTen + 5, kStart + 102 * kTen + 5, {});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].file, Doc(1, "front", 100).file);
    EXPECT_EQ(found[2].startUs, kStart + 102 * kTen);
    EXPECT_EQ(found[0].dir, front.string());
    EXPECT_EQ(found[0].name, "front");
    EXPECT_EQ(index.Size(), size_t(kCount) + 2);
    EXPECT_EQ(index.Find(1, 0, 0, {}).size(), size_t(kCount));
    EXPECT_TRUE(index.Find(3, 0, 0, {}).empty());

    // The recorder closes two segments; the clock had stepped back, so the
    // newer is dated first: recording order holds.
    SegmentDoc late = Doc(1, "front", kCount), early = Doc(1, "front", -100);
    ASSERT_TRUE(AppendCatalogue(front.string(), late));
    ASSERT_TRUE(AppendCatalogue(front.string(), early));
    found = index.Find(1, 0, 0, {});
    ASSERT_EQ(found.size(), size_t(kCount) + 2);
    EXPECT_EQ(found[kCount].file, late.file);
    EXPECT_EQ(found[kCount + 1].file, early.file);

    // A line half written is not taken until it is whole.
    const std::string whole = ToJson(Doc(1, "front", kCount + 1)) + "\n";
    {
        std::string now = vdztest::ReadFile(front / "catalogue.jsonl");
        vdztest::WriteFile(front / "catalogue.jsonl", now + whole.substr(0, 40));
        EXPECT_EQ(index.Find(1, 0, 0, {}).size(), size_t(kCount) + 2);
        vdztest::WriteFile(front / "catalogue.jsonl", now + whole);
        EXPECT_EQ(index.Find(1, 0, 0, {}).size(), size_t(kCount) + 3);
    }

    // Retention rewrote it; then the camera's directory went.
    ASSERT_TRUE(RewriteCatalogue(front.string(), {late}));
    found = index.Find(1, 0, 0, {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, late.file);
    fs::remove_all(front);
    EXPECT_TRUE(index.Find(1, 0, 0, {}).empty());
    EXPECT_EQ(index.Find(2, 0, 0, {}).size(), 2u);
    EXPECT_EQ(index.Size(), 2u);

    // A catalogue that is no regular file is refused and logged.
    fs::remove(yard / "catalogue.jsonl");
    fs::create_directory(yard / "catalogue.jsonl");
    std::vector<std::string> log;
    EXPECT_TRUE(index.Find(2, 0, 0, [&](const std::string& l) { log.push_back(l); }).empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("is no regular file"), std::string::npos) << log[0];
}

TEST(PlayRequest, MalformedRequestsAreRefused) {
    _MediaPlayRequest good;
    std::memset(&good, 0, sizeof good);
    good.size = sizeof good;
    good.version = VDZ_MEDIA_VERSION;
    good.camera = 1;
    good.fromUs = kStart;
    good.toUs = kStart + kTen;
    struct Case {
        const char* name;
        _MediaPlayRequest req;
        uint32_t length;
        bool ok;
    };
    auto with = [&](auto change) {
        _MediaPlayRequest r = good;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"a sound one", good, sizeof good, true},
        {"to the end", with([](auto& r) { r.toUs = 0; }), sizeof good, true},
        {"short", good, sizeof good - 1, false},
        {"long", good, sizeof good + 1, false},
        {"a huge length", good, 0xFFFFFFFFu, false},
        {"none", good, 0, false},
        {"another size", with([](auto& r) { r.size = 64; }), sizeof good, false},
        {"another version", with([](auto& r) { r.version = 2; }), sizeof good, false},
        {"ends before it begins", with([](auto& r) { r.toUs = r.fromUs; }), sizeof good, false},
        {"ends before it begins, far",
         with([](auto& r) { r.fromUs = INT64_MAX, r.toUs = INT64_MIN; }), sizeof good, false},
    };
    for (const Case& c : cases) {
        _MediaPlayRequest out;
        std::string why;
        // The length decides before a byte is read: a huge one points at
        // a small buffer.
        EXPECT_EQ(ParsePlayRequest(c.length ? &c.req : nullptr, c.length, out, why), c.ok)
            << c.name;
        EXPECT_EQ(why.empty(), c.ok) << c.name;
    }
}

TEST(RateLimit, LogsTheFirstThenOneAnIntervalWithTheCount) {
    CRateLimit limit(10);
    uint64_t count = 0;
    EXPECT_TRUE(limit.Note(100, count));
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(limit.Note(101, count));
    EXPECT_FALSE(limit.Note(109, count));
    EXPECT_TRUE(limit.Note(110, count));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(limit.Note(500, count));
    EXPECT_EQ(count, 1u);
}

} // namespace
