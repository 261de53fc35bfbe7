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

// The stream tests put camera packets through a CFragmenter, collect the initialization segment
// and the fragments in one byte vector with Append, and have Demux read that vector back from
// memory through libavformat. What the demuxer reports is then compared with what went in: time
// stamps, sample bytes and, where they matter, key flags and stream index. The initialization
// segment has to come first in the vector, as the fragments after it cannot be read without it.
// The Annex B conversion and the parameters that give no segment are checked directly, without the
// demuxer.
struct Demuxed {
    int64_t dts = 0;
    bool key = false;
    std::vector<uint8_t> data;
    int stream = 0;
};

// The cursor the two callbacks below share. It only points at the bytes, so the vector must
// outlive the AVIOContext that carries this as its opaque value. `at` stays between 0 and the
// vector's size, which keeps the subtraction in ReadMemory from wrapping.
struct Memory {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

int ReadMemory(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<Memory*>(opaque);
    const size_t n = std::min(size_t(size), m->bytes->size() - m->at);
    // libavformat wants the end reported as AVERROR_EOF; a 0 from a custom reader does not count
    // as the end.
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buf, m->bytes->data() + m->at, n);
    m->at += n;
    return int(n);
}

// libavformat also asks this callback for the size, and may add AVSEEK_FORCE to `whence`, so that
// bit is masked off before comparing. A target outside the bytes gives -1 and leaves the position
// alone: with 100 bytes, SEEK_END and -8 moves to 92, while SEEK_SET to 101 is refused.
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
    // Must come from av_malloc, as the AVIOContext takes the buffer over and may replace it with
    // another. That is why io->buffer is freed at the end and not this pointer.
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    AVIOContext* io = avio_alloc_context(buffer, 4096, 0, &m, ReadMemory, nullptr, SeekMemory);
    AVFormatContext* fmt = avformat_alloc_context();
    // With pb set before opening, the context counts as the caller's: avformat_close_input leaves
    // it alone, and it is freed separately below.
    fmt->pb = io;
    if (avformat_open_input(&fmt, nullptr, av_find_input_format("mp4"), nullptr) == 0) {
        // Taken from the first stream only, which is the video here; packets of a second track
        // carry their dts in that track's own time base.
        timescale = fmt->streams[0]->time_base.den;
        codecId = fmt->streams[0]->codecpar->codec_id;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            // The bytes are copied, since the packet's buffer is given up by av_packet_unref
            // before the next read.
            out.push_back({pkt->dts, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                           std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                           pkt->stream_index});
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fmt);
    } else {
        // A failed open has already freed the context and set the pointer to null, so this call
        // then has nothing to do. The result is empty and the two outputs keep the caller's
        // values.
        avformat_free_context(fmt);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return out;
}

// On a null fragment ASSERT_TRUE leaves this helper only: the failure is recorded, the stream
// stays as it was and the calling test goes on.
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
    // A prefix is big-endian and counts the unit alone, without start code or prefix: the first
    // case holds units of 2, 2 and 3 bytes, so 0x65 0xCC 0xDD goes out behind 0 0 0 3.
    const Case cases[] = {
        {"3- and 4-byte start codes, trailing zeros dropped",
         Bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0xDD, 0, 0}), 4,
         true,
         Bytes({0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB, 0, 0, 0, 3, 0x65, 0xCC, 0xDD})},
        {"two-byte prefix", Bytes({0, 0, 1, 0x41, 1, 2, 3}), 2, true, Bytes({0, 4, 0x41, 1, 2, 3})},
        {"a unit too long for a one-byte prefix",
         [] {
             // 256 bytes follow the start code, one more than the 255 a one-byte prefix can state.
             // The filler has no zeros, so no second start code can split the unit.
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
        // After a failure the contents of `out` are left open, so they are compared only where
        // success is expected.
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
        // The expected bytes come from the converter the test above pins down, so a difference
        // further on points at the container and not at the conversion.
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
        // Steps of 3600 at 90000 units a second are 40 ms; the last packet, number 59, is expected
        // at 212400.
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
    // The first sample goes to 0 whatever its stamp. A step back, a huge jump or a repeat is
    // replaced by the last step, 3600, and the clock's own differences count again from there: in
    // the third case the 0 after 7200 goes out as 10800, and the 3600 after it as 14400.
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
        // A new fragmenter for each case, so that no anchor or last time stamp is carried over
        // from the one before.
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

// One fragmenter is taken through unusable, usable, resized and unknown-codec parameters in turn.
// The last step shows that a good segment is dropped, not kept in use, once unusable parameters
// follow it.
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
    // The width alone calls for a new segment, though codec and extradata are unchanged.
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
    // These bytes need not decode as a picture: the demuxer only cuts out samples, so the four
    // come back as they are behind a 4-byte length.
    const std::vector<uint8_t> irap = AnnexB({Bytes({0x26, 0x01, 0xAF, 0x11})});
    Append(stream, fr.Add(Detail(true, 0), irap.data(), irap.size()));
    int timescale = 0, codec = 0;
    const std::vector<Demuxed> got = Demux(stream, timescale, codec);
    EXPECT_EQ(codec, AV_CODEC_ID_HEVC);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, Bytes({0, 0, 0, 4, 0x26, 0x01, 0xAF, 0x11}));
    // Without a sample entry to read, the answer is an empty string.
    EXPECT_EQ(CodecStringOf({}), "");
}

namespace {
// Either AAC in stereo at 48 kHz with 1024 samples a packet, or any other codec as mono at 8 kHz
// with no frame size. The time base is one sample, so time stamps count samples.
ox::media::AudioParams Audio(uint32_t codec) {
    ox::media::AudioParams a;
    a.codec = codec;
    a.sampleRate = codec == VDZ_CODEC_AAC ? 48000 : 8000;
    a.channels = codec == VDZ_CODEC_AAC ? 2 : 1;
    a.frameSize = codec == VDZ_CODEC_AAC ? 1024 : 0;
    a.timeBase = AVRational{1, int(a.sampleRate)};
    if (codec == VDZ_CODEC_AAC)
        a.extradata = Bytes({0x11, 0x90}); // AAC LC, 48 kHz, stereo
    return a;
}
} // namespace

// AAC joins the initialization segment as a second track; its fragments
// sit where their wall times put them on the video's time line and follow
// their own stamps from there, but a jump of the camera's audio clock is
// placed back. G.711, which MP4 cannot carry, leaves the stream as it was.
TEST(LiveFragments, AudioIsASecondTrackOnTheVideosTimeLine) {
    CFragmenter fr;
    ASSERT_EQ(fr.SetParams(Params()), CFragmenter::Change::New) << fr.Error();
    const std::string video = fr.CodecString();
    // Kept to show that refused audio leaves the very same segment object in place, not just an
    // equal one.
    const auto videoOnly = fr.Init();
    EXPECT_EQ(fr.SetAudio(Audio(VDZ_CODEC_PCM_MULAW)), CFragmenter::Change::Same);
    EXPECT_FALSE(fr.HasAudio());
    EXPECT_EQ(fr.Init(), videoOnly);
    ASSERT_EQ(fr.SetAudio(Audio(VDZ_CODEC_AAC)), CFragmenter::Change::New) << fr.Error();
    // Repeated parameters must not count as New, as the hub ends all viewers of the camera on a
    // new segment.
    EXPECT_EQ(fr.SetAudio(Audio(VDZ_CODEC_AAC)), CFragmenter::Change::Same);
    EXPECT_EQ(fr.CodecString(), video + ",mp4a.40.2");
    ASSERT_TRUE(fr.HasAudio());

    const std::vector<uint8_t> sound(200, 0x21);
    // One packet is 1024 samples at 48 kHz, about 21.3 ms. Stamp and wall time are passed
    // separately, so the camera's clock can jump while the arrival goes on evenly.
    auto audio = [&](int64_t stamp, int64_t wallUs) {
        _MediaPacketDetail d = Detail(false, stamp);
        d.codec = VDZ_CODEC_AAC;
        d.timeBaseDen = 48000;
        d.duration = 1024;
        d.wallUs = wallUs;
        vdz_media_set_packet_stream(&d, VDZ_MEDIA_AUDIO, 1);
        return fr.AddAudio(d, sound.data(), sound.size());
    };
    constexpr int64_t kWall = 1'800'000'000'000'000;
    EXPECT_EQ(audio(0, kWall), nullptr) << "audio before the first picture";
    std::vector<uint8_t> stream = fr.Init()->bytes;
    std::vector<int64_t> audioWalls;
    int64_t audioStamp = 777'000; // the camera's audio clock has its own origin
    for (int i = 0, a = 0; i < 50; ++i) {
        const std::vector<uint8_t> p = Packet(i % 25 == 0);
        _MediaPacketDetail d = Detail(i % 25 == 0, 3600 * i, uint32_t(i));
        d.wallUs = kWall + 40000 * i;
        const FragmentPtr f = fr.Add(d, p.data(), p.size());
        ASSERT_NE(f, nullptr);
        stream.insert(stream.end(), f->bytes.begin(), f->bytes.end());
        // The audio of the next 40 ms, its clock jumping an hour at 1 s.
        for (; a * 1024 * 1000000LL / 48000 < 40000LL * (i + 1); ++a) {
            // Packet 47 is the first past one second, as 47 * 1024 / 48000 is about 1.003. The
            // hour stays in audioStamp, so only this one step is broken and the stamps run evenly
            // after it.
            if (a == 47)
                audioStamp += 3600LL * 48000;
            const int64_t wall = kWall + a * 1024 * 1000000LL / 48000;
            const FragmentPtr s = audio(audioStamp + a * 1024, wall);
            ASSERT_NE(s, nullptr);
            EXPECT_FALSE(s->key) << "a viewer never starts at audio";
            stream.insert(stream.end(), s->bytes.begin(), s->bytes.end());
            audioWalls.push_back(wall);
        }
    }
    int timescale = 0, codec = 0;
    std::vector<Demuxed> sounds;
    for (const Demuxed& d : Demux(stream, timescale, codec))
        if (d.stream == 1)
            sounds.push_back(d);
    // Two seconds of sound make 94 packets, 0 to 93; number 94 would start at about 2.005 s.
    ASSERT_EQ(sounds.size(), audioWalls.size());
    for (size_t i = 0; i < sounds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sounds[i].data, sound);
        if (i > 0) {
            // This holds across packet 47 too, where the stamps themselves are an hour apart.
            EXPECT_EQ(sounds[i].dts - sounds[i - 1].dts, 1024) << "gapless, in order";
        }
        // Where the video's time line puts its wall time, within a sample.
        EXPECT_NEAR(double(sounds[i].dts), double(audioWalls[i] - kWall) * 48000 / 1e6, 1.0);
    }
}
