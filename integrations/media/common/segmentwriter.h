// One fragmented MP4 file written by remuxing packets as they came (no
// transcoding): moov first without samples, then a moof+mdat fragment per
// key frame, so a file cut short anywhere is still read up to its last
// complete fragment. A camera's audio, where the file carries its codec,
// is a second track in the same fragments. Bytes go out through a seam so that a full disk can be
// told from other failures (and tested). Used by one thread at a time.
#pragma once

#include "avglue.h"

#include <string>
#include <sys/types.h>

namespace ox::media {

// Recordings are the service's and its group's to read, nobody else's.
constexpr mode_t kRecordingMode = 0640;
constexpr mode_t kRecordingDirMode = 0750;

// Where the bytes go. The default writes to a file descriptor.
class CByteSink {
public:
    virtual ~CByteSink() = default;
    // As write(2): bytes written, or -1 with errno set.
    virtual ssize_t Write(int fd, const void* data, size_t size);
};

class CSegmentWriter {
public:
    explicit CSegmentWriter(CByteSink* sink = nullptr);
    ~CSegmentWriter();
    CSegmentWriter(const CSegmentWriter&) = delete;
    CSegmentWriter& operator=(const CSegmentWriter&) = delete;

    // Creates the file (it must not exist) and writes the header. False with
    // Error() set; the file is then removed.
    // With audio, the file has an audio track (its codec must be one that
    // Mp4CarriesAudio accepts).
    bool Open(const std::string& path, const StreamParams& params,
              const AudioParams* audio = nullptr);
    // Appends one packet, time stamps in the parameters' time base.
    bool Write(const void* data, uint32_t size, int64_t pts, int64_t dts, int64_t duration,
               bool key);
    // Appends one audio packet, time stamps in the audio's time base; false
    // without an audio track.
    bool WriteAudio(const void* data, uint32_t size, int64_t pts, int64_t dts, int64_t duration);
    // The last Write or WriteAudio refused its packet for stamps the file
    // cannot hold (a step over 2^31 - 1 ticks of its track, or lost to
    // overflow): the file is as it was, and may still be closed.
    bool Refused() const { return m_bRefused; }
    bool HasAudio() const { return m_AudioStream >= 0; }
    uint64_t AudioFrames() const { return m_AudioFrames; }
    // Writes the last fragment and the index, syncs and closes the file.
    bool Close();
    // Closes the file as it stands after a failure: what was written before
    // stays readable.
    void Abandon();

    bool IsOpen() const { return m_pFormat != nullptr; }
    bool DiskFull() const { return m_bDiskFull; }
    const std::string& Error() const { return m_Error; }
    uint64_t FileBytes() const { return m_FileBytes; }
    // Packets in fragments that reached the file completely.
    uint64_t FramesFlushed() const { return m_FramesFlushed; }
    uint64_t Frames() const { return m_Frames; }

private:
    static int WritePacket(void* opaque, uint8_t* buf, int size);
    bool Fail(const std::string& what, int code);
    void Release();

    CByteSink m_DefaultSink;
    CByteSink* m_pSink;
    std::string m_Path;
    int m_Fd = -1;
    AVFormatContext* m_pFormat = nullptr;
    AVIOContext* m_pIo = nullptr;
    AVPacket* m_pPacket = nullptr;
    AVRational m_InBase{1, 1};
    AVRational m_AudioInBase{1, 1};
    int m_AudioStream = -1;
    uint64_t m_AudioFrames = 0;
    bool m_bDiskFull = false;
    bool m_bRefused = false;
    // Whether pkt's stamps, in its track's time base, can be stored after
    // the last ones; refused (m_bRefused, m_Error) when not.
    bool Storable(AVPacket* pkt, uint64_t& written, int64_t& lastDts);
    int64_t m_LastDts = 0, m_LastAudioDts = 0; // in the tracks' own time bases
    uint64_t m_Written = 0, m_AudioWritten = 0;
    int m_WriteErrno = 0;
    std::string m_Error;
    uint64_t m_FileBytes = 0, m_Frames = 0, m_FramesFlushed = 0;
};

} // namespace ox::media
