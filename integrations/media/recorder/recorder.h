// The recorder's work: each camera's packets remuxed into fragmented MP4
// segments cut at key frames, the catalogues, retention and a full disk.
// Startup runs on the main thread before the writer thread starts; Handle
// and Finish on the writer thread (or the main thread once it has ended).
#pragma once

#include "keptqueue.h"
#include "ratelimit.h"
#include "retention.h"
#include "segmentwriter.h"

#include <map>
#include <memory>
#include <set>

namespace ox::media {

struct RecorderSettings {
    std::string directory = "recordings";
    int64_t segmentSeconds = 60;
    uint64_t quotaBytes = 0;           // 0: none
    uint64_t minFreeBytes = 64u << 20; // 0: none
    uint64_t queueBytes = 64u << 20;
};

struct RecorderCounts {
    uint64_t frames = 0, bytes = 0, segments = 0;
    uint64_t skipped = 0;     // packets that could not start or join a segment
    uint64_t lost = 0;        // packets a full disk or a write error cost
    uint64_t writeErrors = 0; // segments that failed to open, write or close
};

class CRecorder {
public:
    using PostFn = std::function<void(uint32_t classes, uint32_t type, const std::string& payload)>;
    using LogFn = std::function<void(const std::string&)>;
    CRecorder(RecorderSettings settings, PostFn post, LogFn log,
              CRetention::FreeBytesFn freeBytes = nullptr, CByteSink* sink = nullptr);
    ~CRecorder();

    // Creates the directory, reads the catalogues, takes in segments a crash
    // left out of them, applies retention. False if there is no directory.
    bool Startup();
    void Handle(const KeptEvent& event);
    // Closes every open segment.
    void Finish();

    // Writer thread: the bytes waiting for it, told in each segment document.
    void SetQueuedBytes(std::function<uint64_t()> queued) { m_Queued = std::move(queued); }

    const RecorderCounts& Counts() const { return m_Counts; }
    std::map<uint32_t, uint64_t> FramesByCamera() const;
    const CRetention& Retention() const { return m_Retention; }

private:
    struct Camera {
        uint32_t id = 0;
        std::string name, dir;
        bool bParams = false;
        StreamParams params;
        std::unique_ptr<CSegmentWriter> writer;
        SegmentDoc doc;          // of the open segment
        uint32_t generation = 0; // of the open segment
        uint64_t frames = 0;     // recorded, all segments
        // The open segment's stamps: the last dts written, the offset that
        // moves the camera's onto the file's, and whether the next stamped
        // packet sets it anew (the stamps broke mid-picture).
        int64_t lastDts = VDZ_NO_TIMESTAMP, offset = 0;
        bool bRebase = false;
        // Its audio: the latest parameters, and the open segment's audio
        // stamps, placed by wall time against its first video dts.
        bool bAudio = false, bAudioLogged = false;
        AudioParams audio;
        int64_t firstDts = 0, audioLastDts = VDZ_NO_TIMESTAMP, audioOffset = 0;
    };
    Camera& CameraFor(uint32_t id, const std::string& name);
    void OnParams(Camera& c, const KeptEvent& e);
    void OnPacket(Camera& c, const KeptEvent& e);
    void OnAudio(Camera& c, const KeptEvent& e);
    const AudioParams* SegmentAudio(Camera& c);
    void MuxStamps(Camera& c, const _MediaPacketDetail& d, int64_t& pts, int64_t& dts,
                   int64_t& duration);
    bool OpenSegment(Camera& c, const _MediaPacketDetail& d);
    void CloseSegment(Camera& c, bool failed);
    uint64_t OpenBytes() const;
    std::string SegmentDocument(const SegmentDoc& doc) const;
    void Recover(const std::string& dir, const std::string& name);
    void Identify(const Camera& c);

    RecorderSettings m_Settings;
    PostFn m_Post;
    LogFn m_Log;
    std::function<uint64_t()> m_Queued;
    CByteSink* m_pSink;
    CRetention m_Retention;
    std::map<uint32_t, Camera> m_Cameras;
    // Camera directories whose recovered segments wait for the camera's ID:
    // no surviving catalogue entry gave it, and the segment files have none.
    std::set<std::string> m_Unidentified;
    bool m_bDiskFull = false;
    CRateLimit m_OpenFailLog{60000000}; // segments that cannot start: a line a minute
    bool m_bFinishing = false;
    RecorderCounts m_Counts;
};

} // namespace ox::media
