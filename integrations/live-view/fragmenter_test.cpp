// The fragments the live view sends, read back by libavformat's own MP4
// demuxer: every packet, its key flag, its bytes as length-prefixed units,
// and a decode time line that only moves forward whatever the camera's
// clock does.
#include "fragmenter.h"
#include "livetestdata.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

using namespace ox::live;
using namespace livetest;

namespace {

struct Demuxed {
    int64_t dts = 0;
    bool key = false;
    std::vector<uint8_t> data;
};

struct Memory {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

int ReadMemory(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<Memory*>(opaque);
    const size_t n = std::min(size_t(size), m->bytes->size() - m->at);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buf, m->bytes->data() + m->at, n);
    m->at += n;
    return int(n);
}

int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
    auto* m = static_cast<Memory*>(opaque);
    if (whence == AVSEEK_SIZE)
        return int64_t(m->bytes->size());
    const int64_t to = (whence & ~AVSEEK_FORCE) == SEEK_CUR   ? int64_t(m->at) + offset
                       : (whence & ~AVSEEK_FORCE) == SEEK_END ? int64_t(m->bytes->size()) + offset
                                                              : offset;
    if (to < 0 || to > int64_t(m->bytes->size()))
        return -1;
    m->at = size_t(to);
    return to;
}

// The packets of an MP4 byte stream as the demuxer reads them, in the
// stream's time base (timescale out).
std::vector<Demuxed> Demux(const std::vector<uint8_t>& bytes, int& timescale, int& codecId) {
    std::vector<Demuxed> out;
    Memory m{&bytes};
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    AVIOContext* io = avio_alloc_context(buffer, 4096, 0, &m, ReadMemory, nullptr, SeekMemory);
    AVFormatContext* fmt = avformat_alloc_context();
    fmt->pb = io;
    if (avformat_open_input(&fmt, nullptr, av_find_input_format("mp4"), nullptr) == 0) {
        timescale = fmt->streams[0]->time_base.den;
        codecId = fmt->streams[0]->codecpar->codec_id;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            out.push_back({pkt->dts, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                           std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fmt);
    } else {
        avformat_free_context(fmt);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return out;
}

void Append(std::vector<uint8_t>& stream, const FragmentPtr& f) {
    ASSERT_TRUE(f);
    stream.insert(stream.end(), f->bytes.begin(), f->bytes.end());
}

} // namespace

TEST(LiveFragments, AnnexBBecomesLengthPrefixedUnits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        int lengthSize;
        bool ok;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {"3- and 4-byte start codes, trailing zeros dropped",
         Bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0xDD, 0, 0}), 4,
         true,
         Bytes({0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB, 0, 0, 0, 3, 0x65, 0xCC, 0xDD})},
        {"two-byte prefix", Bytes({0, 0, 1, 0x41, 1, 2, 3}), 2, true, Bytes({0, 4, 0x41, 1, 2, 3})},
        {"a unit too long for a one-byte prefix",
         [] {
             std::vector<uint8_t> v{0, 0, 1};
             v.resize(3 + 256, 0x41);
             return v;
         }(),
         1,
         false,
         {}},
        {"no start code at all", Bytes({0x65, 1, 2, 3}), 4, false, {}},
        {"empty units only", Bytes({0, 0, 1, 0, 0, 1}), 4, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(AnnexBToLengthPrefixed(c.in.data(), c.in.size(), c.lengthSize, out), c.ok)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.what;
        }
    }
}

TEST(LiveFragments, TheDemuxerReadsEveryPacketAsSent) {
    CFragmenter fr;
    ASSERT_EQ(fr.SetParams(Params()), CFragmenter::Change::New) << fr.Error();
    EXPECT_EQ(fr.CodecString(), "avc1.64000c");
    EXPECT_EQ(fr.SetParams(Params(1)), CFragmenter::Change::Same); // a new pass, same stream
    std::vector<uint8_t> stream;
    Append(stream, fr.Init());
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 60; ++i) {
        const bool key = i % 25 == 0;
        const std::vector<uint8_t> p = Packet(key, 100 + size_t(i));
        FragmentPtr f = fr.Add(Detail(key, 3600 * i, uint32_t(i)), p.data(), p.size());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->key, key);
        EXPECT_EQ(f->sequence, uint32_t(i + 1));
        std::vector<uint8_t> units;
        ASSERT_TRUE(AnnexBToLengthPrefixed(p.data(), p.size(), 4, units));
        sent.push_back(units);
        Append(stream, f);
    }
    int timescale = 0, codec = 0;
    const std::vector<Demuxed> got = Demux(stream, timescale, codec);
    EXPECT_EQ(codec, AV_CODEC_ID_H264);
    EXPECT_EQ(timescale, 90000);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, i % 25 == 0) << i;
        EXPECT_EQ(got[i].dts, int64_t(3600 * i)) << i;
        EXPECT_EQ(got[i].data, sent[i]) << i;
    }
}

// The camera's clock as it behaves in the field; the browser's must only
// go forward, by the stream's own steps.
TEST(LiveFragments, TheTimeLineOnlyMovesForward) {
    constexpr int64_t N = VDZ_NO_TIMESTAMP;
    struct Case {
        const char* what;
        std::vector<int64_t> in; // dts of successive packets, 90 kHz
        std::vector<int64_t> out;
    };
    const Case cases[] = {
        {"a steady clock from an offset", {900000, 903600, 907200}, {0, 3600, 7200}},
        {"first key frame without time stamps", {N, 3600, 7200}, {0, 3600, 7200}},
        {"the clock starts again from zero",
         {0, 3600, 7200, 0, 3600},
         {0, 3600, 7200, 10800, 14400}},
        {"a jump of an hour",
         {0, 3600, 3600 + 324000000, 3600 + 324003600},
         {0, 3600, 7200, 10800}},
        {"a gap of half a second stays", {0, 3600, 48600}, {0, 3600, 48600}},
        {"a repeated time stamp", {0, 3600, 3600, 7200}, {0, 3600, 7200, 10800}},
    };
    for (const Case& c : cases) {
        CFragmenter fr;
        ASSERT_EQ(fr.SetParams(Params()), CFragmenter::Change::New);
        std::vector<uint8_t> stream;
        Append(stream, fr.Init());
        for (size_t i = 0; i < c.in.size(); ++i) {
            const std::vector<uint8_t> p = Packet(i == 0);
            Append(stream, fr.Add(Detail(i == 0, c.in[i]), p.data(), p.size()));
        }
        int timescale = 0, codec = 0;
        std::vector<int64_t> got;
        for (const Demuxed& d : Demux(stream, timescale, codec))
            got.push_back(d.dts);
        EXPECT_EQ(got, c.out) << c.what;
    }
}

TEST(LiveFragments, ParametersDecideWhatCanBeSent) {
    CFragmenter fr;
    ox::media::StreamParams p = Params();
    p.extradata.clear(); // parameter sets only in band, none seen yet
    EXPECT_EQ(fr.SetParams(p), CFragmenter::Change::Unusable);
    EXPECT_FALSE(fr.Init());
    const std::vector<uint8_t> packet = Packet(true);
    EXPECT_FALSE(fr.Add(Detail(true, 0), packet.data(), packet.size()));
    EXPECT_EQ(fr.SetParams(Params()), CFragmenter::Change::New);
    ox::media::StreamParams larger = Params();
    larger.width = 640;
    EXPECT_EQ(fr.SetParams(larger), CFragmenter::Change::New);
    p = Params();
    p.codec = VDZ_CODEC_UNKNOWN;
    EXPECT_EQ(fr.SetParams(p), CFragmenter::Change::Unusable);
    EXPECT_FALSE(fr.Init());
}

// The codecs parameter the page asks the browser about, from the sample
// entry a real encoder's parameter sets give.
TEST(LiveFragments, CodecStringsFollowTheSampleEntry) {
    ox::media::StreamParams p = Params();
    p.codec = VDZ_CODEC_H265;
    p.extradata = AnnexB({Hex("40010c01ffff01600000030090000003000003003c959809"),
                          Hex("42010101600000030090000003000003003ca00a080b9f796566924caf0168080000"
                              "03000800000300c840"),
                          Hex("4401c172b46240")});
    CFragmenter fr;
    ASSERT_EQ(fr.SetParams(p), CFragmenter::Change::New) << fr.Error();
    EXPECT_EQ(fr.CodecString(), "hvc1.1.6.L60.90");
    std::vector<uint8_t> stream;
    Append(stream, fr.Init());
    const std::vector<uint8_t> irap = AnnexB({Bytes({0x26, 0x01, 0xAF, 0x11})});
    Append(stream, fr.Add(Detail(true, 0), irap.data(), irap.size()));
    int timescale = 0, codec = 0;
    const std::vector<Demuxed> got = Demux(stream, timescale, codec);
    EXPECT_EQ(codec, AV_CODEC_ID_HEVC);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, Bytes({0, 0, 0, 4, 0x26, 0x01, 0xAF, 0x11}));
    EXPECT_EQ(CodecStringOf({}), "");
}
