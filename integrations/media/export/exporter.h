// Writes what a playback request brings back into files: the segments of a
// range joined into one fragmented MP4, named after the camera and its
// first packet. Time stamps stay as recorded in the first segment; each
// later one is shifted onto the recording's wall-clock time line, so a gap
// (an outage) stays a gap, and never before the end of what is written, so
// they only increase. Audio, where MP4 carries it, is a second track placed
// by its wall time against the video. A segment whose stream differs (codec, size,
// parameter sets) cannot share the track: it starts the next file. Handle
// runs on the export client's own thread (its kept-payload queue).
#pragma once

#include "keptqueue.h"
#include "segmentwriter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ox::media {

class CExporter {
public:
    using LogFn = std::function<void(const std::string&)>;
    CExporter(std::string directory, LogFn log)
        : m_Directory(std::move(directory)), m_Log(std::move(log)) {}
    void Handle(const KeptEvent& e);
    // Files completed so far (paths), and their frames.
    const std::vector<std::string>& Files() const { return m_Files; }
    uint64_t Frames() const { return m_Frames; }
    bool Done() const { return m_bDone; }

private:
    void Finish();
    bool OpenFile(const _MediaPacketDetail& d);
    void OnPacket(const KeptEvent& e, const _MediaPacketDetail& d);
    void OnAudio(const KeptEvent& e, const _MediaPacketDetail& d);
    const AudioParams* SegmentAudio() const;
    std::string m_Directory;
    LogFn m_Log;
    std::unique_ptr<CSegmentWriter> m_pWriter;
    StreamParams m_Params;  // of the open file
    StreamParams m_Segment; // of the segment being received
    bool m_bSegmentStart = false;
    bool m_bSegmentAudio = false;        // the segment being received has audio
    AudioParams m_SegmentAudio, m_Audio; // the segment's, the open file's
    bool m_bAudioStart = false;          // the segment's first audio packet comes next
    int64_t m_AudioOffset = 0, m_LastAudioDts = INT64_MIN;
    int64_t m_Offset = 0; // added to the segment's time stamps, in the file's time base
    int64_t m_OriginWallUs = 0, m_OriginDts = 0;
    int64_t m_LastDts = 0, m_LastDuration = 0;
    std::string m_Path;
    std::vector<std::string> m_Files;
    uint64_t m_Frames = 0;
    bool m_bDone = false;
};

} // namespace ox::media
