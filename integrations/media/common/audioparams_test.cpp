// Audio parameters from the bus are outside input: a payload that lies
// about its length, or names a codec, rate, channel count or extradata
// outside the header's bounds, is refused; a good one comes back whole.
#include "avglue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace ox::media;

namespace {

// A valid stereo block that the refusal cases start from. Its extradata is two bytes long, which
// the last of those cases counts on.
AudioParams Aac() {
    AudioParams a;
    a.generation = 3;
    a.codec = VDZ_CODEC_AAC;
    a.stream = 1;
    a.sampleRate = 48000;
    a.channels = 2;
    a.frameSize = 1024;
    a.timeBase = AVRational{1, 48000};
    a.profile = 1;
    a.extradata = {0x11, 0x90};
    return a;
}

TEST(AudioParams, ABlockComesBackWholeAndOneOutOfBoundsIsRefused) {
    const std::vector<uint8_t> good = EncodeAudioParams(Aac());
    AudioParams back;
    ASSERT_TRUE(DecodeAudioParams(good.data(), uint32_t(good.size()), back));
    EXPECT_TRUE(back.SameStream(Aac()));
    // Checked one by one, so the test does not rest on which fields SameStream compares.
    EXPECT_EQ(back.generation, 3u);
    EXPECT_EQ(back.stream, 1u);
    EXPECT_EQ(back.frameSize, 1024u);

    struct Case {
        const char* what;
        std::function<void(_MediaAudioParams&)> change;
        int64_t extraBytes; // the payload's length against the block's
    };
    // The length rows leave the header alone, so the payload must match it to the byte. The time
    // base row uses 2147483648, one more than a 32-bit int holds. The extradata row lengthens the
    // payload by the bound plus one less the two bytes already there, so length and header agree
    // and only the bound can refuse it.
    const Case cases[] = {
        {"a length one short", [](_MediaAudioParams&) {}, -1},
        {"a length one long", [](_MediaAudioParams&) {}, 1},
        {"another version", [](_MediaAudioParams& h) { h.version = 2; }, 0},
        {"a video codec", [](_MediaAudioParams& h) { h.codec = VDZ_CODEC_H264; }, 0},
        {"no rate", [](_MediaAudioParams& h) { h.sampleRate = 0; }, 0},
        {"a rate too high",
         [](_MediaAudioParams& h) { h.sampleRate = VDZ_MEDIA_MAX_SAMPLE_RATE + 1; }, 0},
        {"no channels", [](_MediaAudioParams& h) { h.channels = 0; }, 0},
        {"too many channels", [](_MediaAudioParams& h) { h.channels = VDZ_MEDIA_MAX_CHANNELS + 1; },
         0},
        {"no time base", [](_MediaAudioParams& h) { h.timeBaseDen = 0; }, 0},
        {"a time base past int", [](_MediaAudioParams& h) { h.timeBaseNum = 0x80000000u; }, 0},
        {"extradata past the bound",
         [](_MediaAudioParams& h) { h.extradataLength = VDZ_MEDIA_MAX_AUDIO_EXTRADATA + 1; },
         int64_t(VDZ_MEDIA_MAX_AUDIO_EXTRADATA) + 1 - 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the good block each time, so a refusal comes from this row's change and not
        // from an earlier one.
        std::vector<uint8_t> bytes = good;
        _MediaAudioParams h;
        // Copied out and back instead of cast, since a byte buffer may not be read as the struct
        // in place.
        std::memcpy(&h, bytes.data(), sizeof h);
        c.change(h);
        std::memcpy(bytes.data(), &h, sizeof h);
        // Growing fills with zero bytes; a negative count cuts the end off.
        bytes.resize(size_t(int64_t(bytes.size()) + c.extraBytes));
        EXPECT_FALSE(DecodeAudioParams(bytes.data(), uint32_t(bytes.size()), back));
    }
    // No payload at all must be refused without reading through the null pointer.
    EXPECT_FALSE(DecodeAudioParams(nullptr, 0, back));
}

// What FFmpeg's MP4 muxer takes decides what the segments carry.
TEST(AudioParams, Mp4CarriesAacOpusAndMp3ButNotG711) {
    for (uint32_t codec : {VDZ_CODEC_AAC, VDZ_CODEC_OPUS, VDZ_CODEC_MP3})
        EXPECT_TRUE(Mp4CarriesAudio(codec)) << AudioCodecName(codec);
    // A video codec and the unknown one are in the list too, so the answer must be no for anything
    // that is not a supported audio codec.
    for (uint32_t codec : {VDZ_CODEC_PCM_MULAW, VDZ_CODEC_PCM_ALAW, VDZ_CODEC_G726,
                           VDZ_CODEC_PCM_S16BE, VDZ_CODEC_H264, VDZ_CODEC_UNKNOWN})
        EXPECT_FALSE(Mp4CarriesAudio(codec)) << codec;
}

} // namespace
