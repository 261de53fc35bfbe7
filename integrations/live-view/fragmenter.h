// CFragmenter: one camera's packets as fragmented MP4 for Media Source
// Extensions, without transcoding. The initialization segment (ftyp+moov)
// comes from libavformat's MP4 muxer, so every sample entry (avcC, hvcC,
// esds) is the standard one; each packet then becomes one moof+mdat built
// here, so a fragment leaves as soon as its packet arrives. Time stamps are
// put on one continuous, increasing time line: a restarted or jumping
// camera clock never sends the browser back in time. A camera's audio,
// where MP4 carries its codec, is a second track: its fragments follow the
// video's time line by their wall times, then their own stamps.
// Used by one thread at a time (the plugin's dispatcher thread).
#pragma once

#include "avglue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ox::live {

// Bytes for a viewer: an initialization segment or one moof+mdat.
struct Fragment {
    std::vector<uint8_t> bytes;
    bool key = false;      // starts with a key frame (a viewer may start here)
    uint32_t sequence = 0; // the moof's sequence number; 0 for an init segment
};
using FragmentPtr = std::shared_ptr<const Fragment>;

class CFragmenter {
public:
    enum class Change { Same, New, Unusable };
    // New parameters of the camera. New: a new initialization segment, which
    // viewers must load before any later fragment. Unusable: nothing can be
    // sent until usable ones come (Error() says why).
    Change SetParams(const media::StreamParams& params);
    // The camera's audio parameters. New: the initialization segment now
    // has an audio track too. Same for audio MP4 cannot carry, or before the
    // video's parameters (the track joins with them).
    Change SetAudio(const media::AudioParams& audio);
    bool HasAudio() const { return m_bAudio && m_pInit != nullptr; }
    // One audio packet as one fragment (never a key: a viewer starts at
    // video); nullptr without an audio track or before the first picture.
    FragmentPtr AddAudio(const _MediaPacketDetail& detail, const uint8_t* data, size_t size);
    // The current initialization segment, or nullptr.
    FragmentPtr Init() const { return m_pInit; }
    // RFC 6381 codecs parameter ("avc1.64001f"); empty when unknown.
    const std::string& CodecString() const { return m_CodecString; }
    const std::string& Error() const { return m_Error; }
    // One packet as one fragment; nullptr when there is no usable
    // initialization segment or the packet cannot be framed.
    FragmentPtr Add(const _MediaPacketDetail& detail, const uint8_t* data, size_t size);
    uint32_t Timescale() const { return m_Timescale; }

private:
    bool BuildInit(const media::StreamParams& params);
    int64_t NextDts(const _MediaPacketDetail& d, int64_t& duration, int64_t& offset);
    void StartTimeLine();
    int64_t NextAudioDts(const _MediaPacketDetail& d, int64_t& duration);
    FragmentPtr Frame(uint32_t track, int64_t dts, int64_t duration, int64_t offset, bool key,
                      bool sync, std::vector<uint8_t>&& b);

    media::StreamParams m_Params;
    bool m_bHaveParams = false;
    FragmentPtr m_pInit;
    std::string m_CodecString, m_Error;
    uint32_t m_Timescale = 0;
    AVRational m_InBase{1, 1};
    int m_LengthSize = 0; // 0: samples as they come; else Annex B to this length prefix
    uint32_t m_Sequence = 0;
    // The time line, in m_Timescale units.
    bool m_bAnchored = false;
    int64_t m_AnchorIn = 0, m_AnchorOut = 0; // input time m_AnchorIn is output m_AnchorOut
    int64_t m_LastDts = -1, m_LastDuration = 0;
    uint32_t m_Generation = 0;
    int64_t m_LastWallUs = 0; // the last video sample's
    // The audio track and its time line, in m_AudioTimescale units.
    media::AudioParams m_Audio;
    bool m_bAudio = false;
    uint32_t m_AudioTimescale = 0;
    bool m_bAudioAnchored = false;
    int64_t m_AudioAnchorIn = 0, m_AudioAnchorOut = 0;
    int64_t m_LastAudioDts = -1, m_LastAudioDuration = 0;
    uint32_t m_AudioGeneration = 0;
};

// Annex B byte stream to length-prefixed NAL units (lengthSize 1, 2 or 4
// bytes); false when a unit does not fit its prefix or none is found.
bool AnnexBToLengthPrefixed(const uint8_t* data, size_t size, int lengthSize,
                            std::vector<uint8_t>& out);
// The codecs parameter of an initialization segment, from its sample entry.
std::string CodecStringOf(const std::vector<uint8_t>& init);
// The codecs parameter of an audio track ("mp4a.40.2", "opus"); empty when
// unknown.
std::string AudioCodecString(const media::AudioParams& audio);

} // namespace ox::live
