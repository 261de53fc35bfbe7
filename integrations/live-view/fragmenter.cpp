// Fragmented MP4 for the live view: the muxer's initialization segment,
// hand-built moof+mdat fragments of one sample each.
#include "fragmenter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace ox::live {

namespace {
// Each fragment names its track by these numbers, which have to match the order in which BuildInit
// adds the streams: video first, then audio.
constexpr uint32_t kTrackId = 1;      // the muxer's video track
constexpr uint32_t kAudioTrackId = 2; // its audio track, when there is one
// Audio that strays this far from where the video's time line puts it is
// placed anew.
constexpr int64_t kAudioDriftMs = 200;
// moof(mfhd, traf(tfhd, tfdt, trun with one sample)), then the mdat header.
constexpr size_t kMoofBytes = 8 + 16 + 8 + 16 + 20 + 36;
// 104 bytes of moof and 8 of mdat header make 112. This is both the room left in front of a sample
// and the data offset written in trun.
constexpr size_t kHeaderBytes = kMoofBytes + 8;
// A time stamp further ahead than this is a jumping clock, not a gap.
constexpr int64_t kMaxJumpSeconds = 10;

// MP4 fields are big-endian, so the high byte goes first.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    b.insert(b.end(), bytes, bytes + 4);
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
    Put32(b, uint32_t(v >> 32));
    Put32(b, uint32_t(v));
}
// The size counts these eight bytes of size and type as well as the payload.
void PutBox(std::vector<uint8_t>& b, uint32_t size, const char* type) {
    Put32(b, size);
    b.insert(b.end(), type, type + 4);
}

// The payload of the first box of this type in `bytes`, or npos.
size_t FindBox(const std::vector<uint8_t>& bytes, const char* type, size_t minPayload) {
    // Scans for the four letters byte by byte instead of walking the box tree, so nested boxes are
    // found without parsing their parents. It starts at 4 because a size precedes the type.
    // minPayload promises the caller that many readable bytes after the returned position.
    for (size_t i = 4; i + 4 + minPayload <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], type, 4) == 0)
            return i + 4;
    return std::string::npos;
}

std::string Hex(unsigned v, int width, bool upper = false) {
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", width, v);
    return text;
}
} // namespace

// Appends to out, each unit behind a big-endian length of lengthSize bytes. Fails when there is no
// unit or one is too long for the prefix; out may then hold some units already, so the caller has
// to discard it.
bool AnnexBToLengthPrefixed(const uint8_t* data, size_t size, int lengthSize,
                            std::vector<uint8_t>& out) {
    // Start of each unit: just after a 00 00 01.
    auto next = [&](size_t from) {
        for (size_t i = from; i + 3 <= size; ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
                return i;
        return size;
    };
    // The longest unit a prefix can describe: two bytes allow 65535.
    const uint64_t maxUnit = lengthSize >= 4 ? UINT32_MAX : (uint64_t(1) << (8 * lengthSize)) - 1;
    size_t at = next(0);
    bool any = false;
    while (at < size) {
        const size_t begin = at + 3;
        at = next(begin);
        // A unit does not end in a zero byte, so the trimmed zeros are not part of it. In 00 00 00
        // 01 67 42 00 00 00 01 68 the second start code is found at 7, end steps back from 7 to 6,
        // and the unit is 67 42.
        size_t end = at;
        while (end > begin && data[end - 1] == 0) // trailing zeros and a 4-byte start code's first
            --end;
        // Two start codes in a row enclose nothing; a zero length is not written for them.
        if (end == begin)
            continue;
        const uint64_t n = end - begin;
        if (n > maxUnit)
            return false;
        for (int i = lengthSize - 1; i >= 0; --i)
            out.push_back(uint8_t(n >> (8 * i)));
        out.insert(out.end(), data + begin, data + end);
        any = true;
    }
    return any;
}

// Builds the codec string a browser is asked about from the configuration the muxer wrote, so the
// string and the segment agree. An init without a known box gives "".
std::string CodecStringOf(const std::vector<uint8_t>& init) {
    // After the version byte come profile, compatibility and level: 64 00 1f becomes
    // "avc1.64001f".
    size_t p = FindBox(init, "avcC", 4);
    if (p != std::string::npos)
        return "avc1." + Hex(init[p + 1], 2) + Hex(init[p + 2], 2) + Hex(init[p + 3], 2);
    p = FindBox(init, "hvcC", 13);
    if (p != std::string::npos) {
        // One byte packs the profile space (two bits), the tier (one) and the profile (five). With
        // 0x01, compatibility 0x60000000, level 93 and constraints 90 00 00 00 00 00 the result is
        // "hvc1.1.6.L93.90".
        const uint8_t b = init[p + 1];
        std::string s = "hvc1.";
        if (b >> 6)
            s += char('A' + (b >> 6) - 1);
        s += std::to_string(b & 0x1F) + ".";
        // The string wants the compatibility flags in reverse bit order: 0x60000000 has bits 30
        // and 29 set, which become bits 1 and 2, so 6 is printed.
        uint32_t compat = 0, reversed = 0;
        for (int i = 0; i < 4; ++i)
            compat = compat << 8 | init[p + 2 + i];
        for (int i = 0; i < 32; ++i)
            reversed |= ((compat >> i) & 1u) << (31 - i);
        s += Hex(reversed, 1) + "." + ((b & 0x20) ? "H" : "L") + std::to_string(init[p + 12]);
        // Of the six constraint bytes, trailing zeros are left out; a zero with a non-zero byte
        // after it stays.
        int last = 5;
        while (last >= 0 && init[p + 6 + last] == 0)
            --last;
        for (int i = 0; i <= last; ++i)
            s += "." + Hex(init[p + 6 + i], 1, true);
        return s;
    }
    if (FindBox(init, "mp4v", 0) != std::string::npos)
        return FindBox(init, "esds", 0) != std::string::npos ? "mp4v.20.9" : "mp4v";
    return "";
}

// For AAC a first configuration byte of 0x12 gives 0x12 >> 3 = 2, "mp4a.40.2"; without a usable
// configuration 2 is assumed. An empty result makes SetAudio ignore the codec.
std::string AudioCodecString(const media::AudioParams& a) {
    switch (a.codec) {
    case VDZ_CODEC_AAC:
        // The audio object type: the AudioSpecificConfig's first five bits.
        return "mp4a.40." + std::to_string(!a.extradata.empty() && (a.extradata[0] >> 3) != 0
                                               ? a.extradata[0] >> 3
                                               : 2);
    case VDZ_CODEC_OPUS: return "opus";
    case VDZ_CODEC_MP3: return "mp4a.6B";
    default: return "";
    }
}

// Runs the muxer through its header only, into memory, and keeps those bytes as the initialization
// segment. The old segment is dropped first and the new one stored last, so after any failure
// m_pInit is null and m_Error says why.
bool CFragmenter::BuildInit(const media::StreamParams& p) {
    m_pInit.reset();
    m_CodecString.clear();
    AVFormatContext* fmt = nullptr;
    int rc = avformat_alloc_output_context2(&fmt, nullptr, "mp4", nullptr);
    if (rc < 0 || fmt == nullptr) {
        m_Error = "no MP4 muxer: " + media::AvError(rc);
        return false;
    }
    AVStream* st = avformat_new_stream(fmt, nullptr);
    if (st == nullptr || !media::ToCodecParameters(p, *st->codecpar)) {
        avformat_free_context(fmt);
        m_Error = "out of memory";
        return false;
    }
    if (p.codec == VDZ_CODEC_H265)
        st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1'); // parameter sets in the sample entry
    // Only a wish: the muxer may choose another time base while writing the header, which is why
    // it is read back below.
    st->time_base = p.timeBase;
    if (p.frameRate.num > 0 && p.frameRate.den > 0)
        st->avg_frame_rate = p.frameRate;
    AVStream* ast = nullptr;
    if (m_bAudio) {
        ast = avformat_new_stream(fmt, nullptr);
        if (ast == nullptr || !media::ToCodecParameters(m_Audio, *ast->codecpar)) {
            avformat_free_context(fmt);
            m_Error = "out of memory";
            return false;
        }
        ast->time_base = m_Audio.timeBase;
    }
    rc = avio_open_dyn_buf(&fmt->pb);
    if (rc >= 0) {
        AVDictionary* options = nullptr;
        // empty_moov writes a header that needs no samples, and frag_custom leaves fragmenting to
        // the caller.
        rc = av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
        if (rc >= 0)
            rc = avformat_write_header(fmt, &options);
        // Needed after success too, since avformat_write_header leaves the options it did not use
        // in the dictionary.
        av_dict_free(&options);
    }
    uint8_t* bytes = nullptr;
    int size = 0;
    // Also closed when the header failed; the buffer then belongs to this method, which frees it
    // on both paths.
    if (fmt->pb) {
        avio_flush(fmt->pb);
        size = avio_close_dyn_buf(fmt->pb, &bytes);
        fmt->pb = nullptr;
    }
    // Copied now because the streams go with the context.
    const AVRational base = st->time_base;
    const AVRational audioBase = ast ? ast->time_base : AVRational{1, 1};
    avformat_free_context(fmt);
    // Only the denominators are kept as timescales, so a numerator other than 1 could not be
    // represented. Without audio, 1/1 passes the test.
    if (rc < 0 || size <= 0 || base.num != 1 || base.den <= 0 || audioBase.num != 1 ||
        audioBase.den <= 0) {
        av_free(bytes);
        m_Error = "the MP4 muxer refused the stream: " + media::AvError(rc < 0 ? rc : AVERROR_BUG);
        return false;
    }
    auto init = std::make_shared<Fragment>();
    init->bytes.assign(bytes, bytes + size);
    av_free(bytes);
    m_Timescale = uint32_t(base.den);
    m_AudioTimescale = uint32_t(audioBase.den);
    m_InBase = p.timeBase;
    // Samples stay as they come when the parameters came as a sample entry
    // box (length-prefixed units); an Annex B stream gets the muxer's prefix.
    m_LengthSize = 0;
    // A configuration record begins with version 1, while Annex B parameter sets begin with the
    // zeros of a start code.
    const bool annexB = !p.extradata.empty() && p.extradata[0] != 1;
    size_t box = FindBox(init->bytes, "avcC", 5);
    // The low two bits hold the length size less one: 0xFF gives 3 + 1 = 4 bytes. hvcC has the
    // same field at byte 21.
    if (box != std::string::npos && annexB)
        m_LengthSize = (init->bytes[box + 4] & 3) + 1;
    box = FindBox(init->bytes, "hvcC", 22);
    if (box != std::string::npos && annexB)
        m_LengthSize = (init->bytes[box + 21] & 3) + 1;
    if (m_LengthSize == 3) {
        m_Error = "a 3-byte NAL length is not supported";
        return false;
    }
    m_CodecString = CodecStringOf(init->bytes);
    const std::string audioCodec = m_bAudio ? AudioCodecString(m_Audio) : std::string();
    // The list is separated by commas, as in "avc1.64001f,mp4a.40.2". Audio is not added to an
    // empty video string, which would leave a list with a blank first entry.
    if (!m_CodecString.empty() && !audioCodec.empty())
        m_CodecString += "," + audioCodec;
    m_pInit = std::move(init);
    m_Error.clear();
    return true;
}

// New means that m_pInit was replaced and the time line starts over; after Unusable there is no
// segment, and Add and AddAudio return null.
CFragmenter::Change CFragmenter::SetParams(const media::StreamParams& p) {
    // A change of time base alone needs a rebuild as well, because NextDts scales the stamps and
    // anchors by it.
    const bool same = m_bHaveParams && p.SameStream(m_Params) && p.timeBase.num == m_InBase.num &&
                      p.timeBase.den == m_InBase.den;
    if (same && m_pInit)
        return Change::Same;
    if (same && !m_pInit && !m_Error.empty())
        return Change::Unusable; // tried these already
    m_Params = p;
    m_bHaveParams = true;
    // These codecs need their parameter sets in the sample entry, so no segment is built until
    // they arrive.
    if ((p.codec == VDZ_CODEC_H264 || p.codec == VDZ_CODEC_H265) && p.extradata.empty()) {
        m_pInit.reset();
        m_Error = "no parameter sets yet";
        return Change::Unusable;
    }
    if (media::CodecToAv(p.codec) == AV_CODEC_ID_NONE) {
        m_pInit.reset();
        m_Error = "codec not carried";
        return Change::Unusable;
    }
    if (!BuildInit(p))
        return Change::Unusable;
    StartTimeLine();
    return Change::New;
}

// A new initialization segment starts a new time line in the browser.
void CFragmenter::StartTimeLine() {
    // A last time of -1 marks a track without samples; for video it also holds audio back in
    // AddAudio. m_Sequence is left alone, so fragment numbers run on across segments.
    m_bAnchored = false;
    m_LastDts = -1;
    m_LastDuration = 0;
    m_bAudioAnchored = false;
    m_LastAudioDts = -1;
    m_LastAudioDuration = 0;
}

// Same also covers audio that is ignored because MP4 or the codec string has no place for it, and
// audio kept for later because there is no video segment yet. Otherwise the segment is rebuilt
// from the last video parameters, since it has to declare both tracks.
CFragmenter::Change CFragmenter::SetAudio(const media::AudioParams& a) {
    if ((m_bAudio && a.SameStream(m_Audio)) || !media::Mp4CarriesAudio(a.codec) ||
        AudioCodecString(a).empty())
        return Change::Same;
    m_Audio = a;
    m_bAudio = true;
    if (!m_bHaveParams || !m_pInit)
        return Change::Same;
    if (!BuildInit(m_Params))
        return Change::Unusable;
    StartTimeLine();
    return Change::New;
}

// Where the video's time line puts the packet by its wall time, then its
// own stamps on from there while they stay near it.
int64_t CFragmenter::NextAudioDts(const _MediaPacketDetail& d, int64_t& duration) {
    const AVRational out{1, int(m_AudioTimescale)};
    const AVRational in{int(d.timeBaseNum), int(d.timeBaseDen)};
    const int64_t stamp = d.dts != VDZ_NO_TIMESTAMP ? d.dts : d.pts;
    // Say the last video sample is at 90000 of 90000 per second and this packet's wall time is 50
    // ms later: at 48000 per second, placed is 48000 + 2400 = 50400.
    const int64_t placed = av_rescale_q(m_LastDts, AVRational{1, int(m_Timescale)}, out) +
                           av_rescale_q(d.wallUs - m_LastWallUs, AVRational{1, 1000000}, out);
    // The end of the previous audio sample, the earliest start that does not overlap it.
    const int64_t expected = m_LastAudioDts < 0 ? 0 : m_LastAudioDts + m_LastAudioDuration;
    const int64_t drift = av_rescale_q(kAudioDriftMs, AVRational{1, 1000}, out);
    bool restart =
        !m_bAudioAnchored || stamp == VDZ_NO_TIMESTAMP || d.generation != m_AudioGeneration;
    int64_t dts = 0;
    // Counted from the anchor and not from the previous sample, so rounding does not add up. At
    // 48000 per second the stamps may stray 9600 ticks from placed before the audio is anchored
    // again.
    if (!restart) {
        dts = m_AudioAnchorOut + av_rescale_q(stamp - m_AudioAnchorIn, in, out);
        restart = dts < expected || dts > placed + drift || dts < placed - drift;
    }
    if (restart) {
        // Where the video puts it, but not before zero or the end of the last sample, so decode
        // times do not run backwards. A packet without a stamp sets no anchor, and the next one is
        // placed by wall time again.
        dts = std::max(std::max<int64_t>(placed, 0), m_LastAudioDts < 0 ? 0 : expected);
        m_bAudioAnchored = stamp != VDZ_NO_TIMESTAMP;
        m_AudioAnchorIn = stamp;
        m_AudioAnchorOut = dts;
    }
    m_AudioGeneration = d.generation;
    // The packet's own duration first, then the codec's frame size (1024 samples at 48000 Hz are
    // 1024 ticks at that timescale), then the last duration, and at least one tick.
    duration = d.duration > 0 ? av_rescale_q(d.duration, in, out) : 0;
    if (duration <= 0 && m_Audio.frameSize > 0)
        duration = av_rescale_q(m_Audio.frameSize, AVRational{1, int(m_Audio.sampleRate)}, out);
    if (duration <= 0)
        duration = m_LastAudioDuration > 0 ? m_LastAudioDuration : 1;
    m_LastAudioDts = dts;
    m_LastAudioDuration = duration;
    return dts;
}

FragmentPtr CFragmenter::AddAudio(const _MediaPacketDetail& d, const uint8_t* data, size_t size) {
    // Audio is dropped until a video sample has gone out, because NextAudioDts places it against
    // that sample. The time base limits keep the casts to int in range and the divisor non-zero.
    if (!m_pInit || !m_bAudio || m_LastDts < 0 || data == nullptr || size == 0 ||
        size > VDZ_MEDIA_MAX_AUDIO_PACKET || d.timeBaseNum == 0 || d.timeBaseDen == 0 ||
        d.timeBaseNum > INT32_MAX || d.timeBaseDen > INT32_MAX)
        return nullptr;
    std::vector<uint8_t> b;
    b.reserve(kHeaderBytes + size);
    b.resize(kHeaderBytes);
    b.insert(b.end(), data, data + size);
    int64_t duration = 0;
    const int64_t dts = NextAudioDts(d, duration);
    // An audio sample needs no other to decode, so it is marked sync; key stays false, which
    // leaves f->key to video key frames.
    return Frame(kAudioTrackId, dts, duration, 0, false, true, std::move(b));
}

int64_t CFragmenter::NextDts(const _MediaPacketDetail& d, int64_t& duration, int64_t& offset) {
    const AVRational out{1, int(m_Timescale)};
    auto scale = [&](int64_t v) { return av_rescale_q(v, m_InBase, out); };
    const int64_t in = d.dts != VDZ_NO_TIMESTAMP ? d.dts : d.pts;
    // The distance from decoding to showing the frame; it is zero when either stamp is missing.
    offset = d.pts != VDZ_NO_TIMESTAMP && d.dts != VDZ_NO_TIMESTAMP ? scale(d.pts - d.dts) : 0;
    const int64_t expected = m_LastDts < 0 ? 0 : m_LastDts + m_LastDuration;
    bool restart = !m_bAnchored || in == VDZ_NO_TIMESTAMP || (d.flags & VDZ_PACKET_DISCONTINUITY) ||
                   d.generation != m_Generation;
    int64_t dts = 0;
    if (!restart) {
        dts = m_AnchorOut + scale(in - m_AnchorIn);
        // Decode times have to increase, so a stamp at or before the last one restarts. Gaps up to
        // ten seconds past the expected time are kept; at 90000 per second that is 900000 ticks.
        restart = dts <= m_LastDts || dts > expected + kMaxJumpSeconds * int64_t(m_Timescale);
    }
    // The sample joins straight on to the one before: after a sample at 9000 lasting 3600 it is
    // placed at 12600, whatever its stamp says. Later stamps count from this new anchor.
    if (restart) {
        dts = expected;
        m_bAnchored = in != VDZ_NO_TIMESTAMP;
        m_AnchorIn = in;
        m_AnchorOut = dts;
    }
    m_Generation = d.generation;
    // The sample lasts what the camera says, else as long as the last gap
    // between samples, else a frame at the stream's rate.
    duration = d.duration > 0 ? scale(d.duration) : 0;
    if (duration <= 0 && !restart && m_LastDts >= 0)
        duration = dts - m_LastDts;
    if (duration <= 0 && m_LastDuration > 0)
        duration = m_LastDuration;
    // The rate is inverted into a frame time: 25/1 gives 1/25 s, or 3600 ticks at 90000 per
    // second.
    if (duration <= 0 && m_Params.frameRate.num > 0 && m_Params.frameRate.den > 0)
        duration = av_rescale_q(1, AVRational{m_Params.frameRate.den, m_Params.frameRate.num}, out);
    // Has to end above zero, or the next restart would be placed on this sample's own time.
    if (duration <= 0)
        duration = std::max<int64_t>(1, m_Timescale / 25);
    m_LastDts = dts;
    m_LastDuration = duration;
    return dts;
}

FragmentPtr CFragmenter::Add(const _MediaPacketDetail& d, const uint8_t* data, size_t size) {
    if (!m_pInit || data == nullptr || size == 0 || size > UINT32_MAX - kHeaderBytes)
        return nullptr;
    std::vector<uint8_t> b;
    // The spare eighth is for length prefixes, which can be longer than the start codes they
    // replace.
    b.reserve(kHeaderBytes + size + size / 8);
    b.resize(kHeaderBytes);
    // Conversion comes before NextDts, so a packet refused here leaves the time line where it was.
    if (m_LengthSize == 0)
        b.insert(b.end(), data, data + size);
    else if (!AnnexBToLengthPrefixed(data, size, m_LengthSize, b))
        return nullptr;
    // Measured again because prefixes may have made the sample larger than the packet; the sizes
    // in the headers have 32 bits.
    const size_t sample = b.size() - kHeaderBytes;
    if (sample > UINT32_MAX - kHeaderBytes)
        return nullptr;
    int64_t duration = 0, offset = 0;
    const int64_t dts = NextDts(d, duration, offset);
    // Belongs with the m_LastDts that NextDts just set: audio is placed by this pair, so both must
    // describe the same sample.
    m_LastWallUs = d.wallUs;
    const bool key = d.keyFrame == 1;
    return Frame(kTrackId, dts, duration, offset, key, key, std::move(b));
}

// b: room for the headers, then the sample.
FragmentPtr CFragmenter::Frame(uint32_t track, int64_t dts, int64_t duration, int64_t offset,
                               bool key, bool sync, std::vector<uint8_t>&& b) {
    const size_t sample = b.size() - kHeaderBytes;
    auto f = std::make_shared<Fragment>();
    f->key = key;
    f->sequence = ++m_Sequence;
    // Numbers begin at 1, and the wrap after the largest 32-bit value skips 0.
    if (f->sequence == 0)
        f->sequence = m_Sequence = 1;

    std::vector<uint8_t> h;
    h.reserve(kHeaderBytes);
    PutBox(h, kMoofBytes, "moof");
    PutBox(h, 16, "mfhd");
    Put32(h, 0);
    Put32(h, f->sequence);
    // 104 less moof's own header (8) and mfhd (16) leaves 80: the traf header and its three boxes.
    PutBox(h, kMoofBytes - 24, "traf");
    PutBox(h, 16, "tfhd");
    Put32(h, 0x020000); // default-base-is-moof
    Put32(h, track);
    PutBox(h, 20, "tfdt");
    Put32(h, 0x01000000); // version 1: 64-bit decode time
    Put64(h, uint64_t(dts));
    PutBox(h, 36, "trun");
    // version 1 (signed offsets); data offset, duration, size, flags, offset
    Put32(h, 0x01000F01);
    Put32(h, 1);
    // Counted from the start of the moof, as tfhd's flag says, this points just past the mdat
    // header.
    Put32(h, uint32_t(kHeaderBytes));
    Put32(h, uint32_t(std::min<int64_t>(duration, UINT32_MAX)));
    Put32(h, uint32_t(sample));
    // A sync sample depends on nothing; any other sample is not one.
    Put32(h, sync ? 0x02000000u : 0x01010000u);
    Put32(h, uint32_t(int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(offset, INT32_MAX)))));
    PutBox(h, uint32_t(8 + sample), "mdat");
    // Copies exactly 112 bytes, so the boxes above must add up to that. A field added to one of
    // them changes its size, the traf and moof sizes and kMoofBytes together.
    std::memcpy(b.data(), h.data(), kHeaderBytes);
    f->bytes = std::move(b);
    return f;
}

} // namespace ox::live
