// Recorded ranges as one MP4: segments written as the recorder writes
// them, a range cut out of them and read back by libavformat - it starts at
// the key frame at or before the range's start, holds every packet up to
// its end, keeps the gap between segments, and stops at new parameters.
#include "livetestsegments.h"
#include "rangebuilder.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

using namespace ox::live;
using namespace livetest;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT0 = 1797670000000000; // some UTC microseconds

struct Read {
    std::vector<int64_t> dts; // microseconds from the first
    std::vector<bool> key;
    std::vector<int> size;
};

Read ReadBack(const fs::path& file) {
    Read r;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) != 0)
        return r;
    const AVRational base = fmt->streams[0]->time_base;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        r.dts.push_back(av_rescale_q(pkt->dts, base, AVRational{1, 1000000}));
        r.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        r.size.push_back(pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return r;
}

} // namespace

TEST(LiveRange, FromTheKeyFrameBeforeTheStartToTheEndAcrossSegments) {
    vdztest::TempDir dir;
    // 30 packets each; half a second of nothing between the second and third.
    const std::vector<ox::media::SegmentDoc> cat = {Segment(dir.path(), 0, kT0, 30),
                                                    Segment(dir.path(), 1, kT0 + 1200000, 30),
                                                    Segment(dir.path(), 2, kT0 + 2400000 + 500000,
                                                            30)};
    // From packet 15 of the second segment (its key frame is 10) to packet
    // 12 of the third (exclusive).
    const int64_t from = kT0 + 1200000 + 15 * kFrameUs, to = kT0 + 2900000 + 12 * kFrameUs;
    RangeOutcome out;
    const fs::path file = dir / "range.mp4";
    ASSERT_TRUE(BuildRange(cat, from, to, file.string(), out)) << out.error;
    EXPECT_EQ(out.packets, 20u + 12u);
    EXPECT_EQ(out.firstUs, kT0 + 1200000 + 10 * kFrameUs);
    EXPECT_EQ(out.lastUs, kT0 + 2900000 + 11 * kFrameUs);
    EXPECT_FALSE(out.cut);
    // The index comes first, so a browser can seek before it has it all.
    const std::string bytes = vdztest::ReadFile(file);
    ASSERT_GT(bytes.size(), 40u);
    EXPECT_EQ(bytes.substr(4, 4), "ftyp");
    const size_t ftyp = size_t(uint8_t(bytes[2])) << 8 | uint8_t(bytes[3]);
    EXPECT_EQ(bytes.substr(ftyp + 4, 4), "moov");
    const Read r = ReadBack(file);
    ASSERT_EQ(r.dts.size(), 32u);
    EXPECT_TRUE(r.key[0]);
    for (size_t i = 0; i < r.dts.size(); ++i) {
        const bool second = i < 20;
        const int n = second ? int(i) + 10 : int(i) - 20; // packet number in its segment
        EXPECT_EQ(r.key[i], n % 10 == 0) << i;
        EXPECT_EQ(r.size[i] > 50 + n, true) << i; // its own payload, prefixed
        const int64_t wall = (second ? kT0 + 1200000 : kT0 + 2900000) + n * kFrameUs;
        EXPECT_NEAR(double(r.dts[i]), double(wall - out.firstUs), 12) << i; // 90 kHz rounding
    }
    // A file of that name is never overwritten.
    RangeOutcome again;
    EXPECT_FALSE(BuildRange(cat, from, to, file.string(), again));
    EXPECT_TRUE(fs::exists(file));
}

TEST(LiveRange, NothingRecordedNewParametersAndMissingFiles) {
    vdztest::TempDir dir;
    std::vector<ox::media::SegmentDoc> cat = {Segment(dir.path(), 0, kT0, 20),
                                              Segment(dir.path(), 1, kT0 + 800000, 20, 640)};
    RangeOutcome out;
    EXPECT_FALSE(BuildRange(cat, kT0 - 10000000, kT0 - 5000000, (dir / "a.mp4").string(), out));
    EXPECT_EQ(out.error, "nothing recorded in the range");
    EXPECT_FALSE(fs::exists(dir / "a.mp4"));
    // Another resolution in the second segment: the range stops there.
    ASSERT_TRUE(BuildRange(cat, kT0, kT0 + 1600000, (dir / "b.mp4").string(), out)) << out.error;
    EXPECT_TRUE(out.cut);
    EXPECT_EQ(out.packets, 20u);
    // A segment deleted meanwhile is a gap; a range starting in a gap
    // starts at the next key frame.
    fs::remove(dir / "seg0.mp4");
    ASSERT_TRUE(BuildRange(cat, kT0 + 100000, kT0 + 1600000, (dir / "c.mp4").string(), out))
        << out.error;
    EXPECT_EQ(out.firstUs, kT0 + 800000);
    EXPECT_EQ(ReadBack(dir / "c.mp4").dts.size(), 20u);
}

TEST(LiveRange, ThePlannedSizeAndFirstBytesAreTheFilesAndWhatIsSaidFinalStaysSo) {
    vdztest::TempDir dir;
    const std::vector<ox::media::SegmentDoc> cat = {Segment(dir.path(), 0, kT0, 60, 320, 3000),
                                                    Segment(dir.path(), 1, kT0 + 2400000, 60, 320,
                                                            3000)};
    const int64_t from = kT0 + 15 * kFrameUs, to = kT0 + 2400000 + 45 * kFrameUs;
    RangeOutcome out;
    ASSERT_TRUE(BuildRange(cat, from, to, (dir / "once.mp4").string(), out)) << out.error;
    const std::string once = vdztest::ReadFile(dir / "once.mp4");
    EXPECT_EQ(ReadBack(dir / "once.mp4").dts.size(), 95u);
    // The recorder's segments are copied after the head; muxed again, the
    // file must be the same.
    for (const bool copied : {true, false}) {
        RangePlan plan;
        ASSERT_TRUE(PlanRange(cat, from, to, plan)) << plan.outcome.error;
        EXPECT_TRUE(plan.copied);
        plan.copied = copied;
        EXPECT_EQ(plan.outcome.packets, 50u + 45u); // from the key frame at 10
        EXPECT_EQ(plan.size, once.size());
        ASSERT_GT(plan.head.size(), size_t(plan.room));
        // Each time the write says so much is final, those bytes are taken
        // as a reader would take them, and must never change after.
        const fs::path file = dir / (copied ? "copied.mp4" : "muxed.mp4");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<std::string> seen;
        uint64_t last = 0;
        bool ordered = true;
        std::string error;
        const bool ok = WriteRange(
            cat, from, to, plan, fd,
            [&](uint64_t bytes) {
                ordered &= bytes > last;
                last = bytes;
                seen.push_back(vdztest::ReadFile(file).substr(0, size_t(bytes)));
                return true;
            },
            error);
        ::close(fd);
        ASSERT_TRUE(ok) << error;
        EXPECT_TRUE(ordered);
        EXPECT_EQ(last, plan.size);
        EXPECT_GT(seen.size(), 2u);
        const std::string bytes = vdztest::ReadFile(file);
        EXPECT_TRUE(bytes == once) << copied;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().size(), plan.head.size()); // the head is final at once
        EXPECT_TRUE(seen.front() == std::string(plan.head.begin(), plan.head.end()));
        for (const std::string& s : seen)
            EXPECT_EQ(bytes.compare(0, s.size(), s), 0) << s.size();
    }
}

TEST(LiveRange, AnIndexLargerThanTheCatalogueSaidIsPlannedAgainWithRoomForIt) {
    vdztest::TempDir dir;
    // The catalogue says 1 frame; the file has 20000, an index beyond the
    // room the count asked for.
    std::vector<ox::media::SegmentDoc> cat = {Segment(dir.path(), 0, kT0, 20000, 320, 20)};
    cat[0].frames = 1;
    RangePlan plan;
    ASSERT_TRUE(PlanRange(cat, kT0, cat[0].endUs, plan)) << plan.outcome.error;
    EXPECT_GT(plan.room, 64 * 1024);
    RangeOutcome out;
    ASSERT_TRUE(BuildRange(cat, kT0, cat[0].endUs, (dir / "r.mp4").string(), out)) << out.error;
    EXPECT_EQ(ReadBack(dir / "r.mp4").dts.size(), 20000u);
}

TEST(LiveRange, ARecordingChangedAfterItsPlanIsNotWrittenAsAnotherFile) {
    vdztest::TempDir dir;
    const auto plan = [&](std::vector<ox::media::SegmentDoc>& cat, RangePlan& p) {
        fs::remove(dir / "seg0.mp4");
        fs::remove(dir / "seg1.mp4");
        cat = {Segment(dir.path(), 0, kT0, 30, 320, 3000),
               Segment(dir.path(), 1, kT0 + 1200000, 30, 320, 3000)};
        return PlanRange(cat, kT0, kT0 + 2400000, p);
    };
    // Rewritten shorter or the same, or deleted by retention, between the
    // two passes.
    const std::vector<std::function<void()>> changes = {
        [&] {
            fs::remove(dir / "seg1.mp4");
            Segment(dir.path(), 1, kT0 + 1200000, 25, 320, 3000);
        },
        [&] {
            fs::remove(dir / "seg1.mp4");
            Segment(dir.path(), 1, kT0 + 1200000, 30, 320, 3001);
        },
        [&] { fs::remove(dir / "seg1.mp4"); },
        [&] { fs::remove(dir / "seg0.mp4"); },
    };
    for (const bool copied : {true, false}) {
        for (size_t i = 0; i < changes.size(); ++i) {
            std::vector<ox::media::SegmentDoc> cat;
            RangePlan p;
            ASSERT_TRUE(plan(cat, p)) << p.outcome.error;
            p.copied &= copied;
            changes[i]();
            const fs::path file = dir / ("r" + std::to_string(copied) + std::to_string(i) + ".mp4");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            std::string error;
            EXPECT_FALSE(WriteRange(cat, kT0, kT0 + 2400000, p, fd, {}, error)) << copied << i;
            EXPECT_EQ(error, "the recording changed while its range was written") << copied << i;
            ::close(fd);
        }
    }
    // A write told to stop stops.
    std::vector<ox::media::SegmentDoc> cat;
    RangePlan p;
    ASSERT_TRUE(plan(cat, p));
    const int fd = ::open((dir / "s.mp4").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::string error;
    EXPECT_FALSE(WriteRange(
        cat, kT0, kT0 + 2400000, p, fd, [](uint64_t) { return false; }, error));
    EXPECT_EQ(error, "stopped");
    ::close(fd);
}

TEST(LiveRange, AStartAtOrNearAKeyFrameFindsTheOneAtOrBeforeIt) {
    vdztest::TempDir dir;
    const std::vector<ox::media::SegmentDoc> cat = {Segment(dir.path(), 0, kT0, 60)};
    const int64_t key20 = kT0 + 20 * kFrameUs;
    const struct {
        int64_t from, first;
    } cases[] = {
        {key20, key20},
        {key20 - 1, kT0 + 10 * kFrameUs},
        {key20 + 1, key20},
        {key20 + 9 * kFrameUs, key20},
    };
    for (const auto& c : cases) {
        RangeOutcome out;
        const fs::path file = dir / ("r" + std::to_string(c.from - kT0) + ".mp4");
        ASSERT_TRUE(BuildRange(cat, c.from, cat[0].endUs, file.string(), out)) << out.error;
        EXPECT_EQ(out.firstUs, c.first) << c.from - kT0;
        EXPECT_EQ(out.packets, uint64_t((cat[0].endUs - c.first) / kFrameUs)) << c.from - kT0;
    }
}
