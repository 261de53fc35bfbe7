// Recorded ranges as one MP4: segments written as the recorder writes
// them, a range cut out of them and read back by libavformat - it starts at
// the key frame at or before the range's start, holds every packet up to
// its end, keeps the gap between segments, and stops at new parameters.
#include "livetestdata.h"
#include "rangebuilder.h"
#include "segmentwriter.h"

#include "testsupport.h"

#include <gtest/gtest.h>

using namespace ox::live;
using namespace livetest;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT0 = 1797670000000000; // some UTC microseconds
constexpr int64_t kFrameUs = 40000;

// Segment k: `frames` packets at 25/s, a key frame every 10, starting at
// startUs; written by the recorder's own writer.
ox::media::SegmentDoc Segment(const fs::path& dir, int k, int64_t startUs, int frames,
                              uint32_t width = 320) {
    ox::media::SegmentDoc doc;
    doc.camera = 0x00530001;
    doc.name = "front";
    doc.file = "seg" + std::to_string(k) + ".mp4";
    doc.dir = dir.string();
    doc.startUs = startUs;
    doc.endUs = startUs + frames * kFrameUs;
    doc.frames = uint64_t(frames);
    ox::media::StreamParams p = Params();
    p.width = width;
    ox::media::CSegmentWriter w;
    EXPECT_TRUE(w.Open((dir / doc.file).string(), p)) << w.Error();
    for (int i = 0; i < frames; ++i) {
        const std::vector<uint8_t> pkt = Packet(i % 10 == 0, 50 + size_t(i));
        EXPECT_TRUE(
            w.Write(pkt.data(), uint32_t(pkt.size()), 3600 * i, 3600 * i, 3600, i % 10 == 0));
    }
    EXPECT_TRUE(w.Close()) << w.Error();
    return doc;
}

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
