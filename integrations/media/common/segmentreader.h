// Reads a recorded segment file packet by packet with libavformat, for
// playback and for recovering segments a crash left out of the catalogue.
// Used by one thread at a time.
#pragma once

#include "avglue.h"

#include <string>

namespace ox::media {

class CSegmentReader {
public:
    CSegmentReader() = default;
    ~CSegmentReader();
    CSegmentReader(const CSegmentReader&) = delete;
    CSegmentReader& operator=(const CSegmentReader&) = delete;

    bool Open(const std::string& path, std::string& error);
    const StreamParams& Params() const { return m_Params; }
    // The file's audio track, when it has one the bus carries.
    bool HasAudio() const { return m_AudioStream >= 0; }
    const AudioParams& Audio() const { return m_Audio; }
    // The next video packet into pkt (owned by the caller). False at the
    // end, or on damage after which nothing more can be read (Error()).
    bool Next(AVPacket* pkt);
    // The next video or audio packet, in file order; IsAudio tells which.
    bool NextAny(AVPacket* pkt);
    bool IsAudio(const AVPacket* pkt) const {
        return m_AudioStream >= 0 && pkt->stream_index == m_AudioStream;
    }
    const std::string& Error() const { return m_Error; }
    // Moves on to the last key frame at or before `offsetUs` after the
    // file's first video packet, whose dts (its pts when it has none) goes
    // to firstDts, in the stream's time base. False where the file has no
    // packet or cannot seek; it then reads on from its start.
    bool SeekFromFirst(int64_t offsetUs, int64_t& firstDts);

    struct Summary {
        uint64_t frames = 0;
        int64_t durationUs = 0; // from the first packet's dts to the end of the last
    };
    // Reads the whole file; false when it has no readable packet.
    static bool Probe(const std::string& path, Summary& out, std::string& error);

private:
    bool Read(AVPacket* pkt, bool withAudio);
    AVFormatContext* m_pInput = nullptr;
    std::string m_Path;
    int m_Stream = -1;
    int m_AudioStream = -1;
    StreamParams m_Params;
    AudioParams m_Audio;
    std::string m_Error;
};

} // namespace ox::media
