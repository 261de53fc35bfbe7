// CCameras: what the status page shows of each camera that the media
// plugins put on the bus - its state (camera documents), its latest key
// frame as a JPEG picture, and its recorded segments (segment documents and
// the camera's catalogue). The dispatcher thread feeds it with cheap
// copies only (Write); the decoding, encoding and catalogue reading run on
// the status page's ticker thread (Work); the server's threads read it.
// Every member but the two constants is guarded by m_Mutex.
#pragma once

#include "vudezova-mutex.h"
#include "vudezova-plugin.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ox::integ {

struct SegmentEntry {
    int64_t startUs = 0, endUs = 0; // UTC microseconds
    uint64_t frames = 0, bytes = 0;
    std::string file; // a plain name within the camera's directory
};

struct CameraInfo {
    uint32_t id = 0;
    std::string name, state, codec, pictureError;
    uint32_t width = 0, height = 0;
    uint64_t frames = 0, refused = 0;
    int64_t pictureMs = 0;              // when the picture was taken; 0: none yet
    std::vector<SegmentEntry> segments; // oldest first, the latest 200
    // For the metrics: what crossed the bus while the page ran.
    uint64_t busPackets = 0, busBytes = 0;
    int64_t keyFrameMs = 0;                         // the last key frame's arrival; 0: none yet
    uint64_t reconnects = 0;                        // from streaming back to connecting or retrying
    uint64_t segmentsWritten = 0, bytesWritten = 0; // closed segments announced
    std::string recordingDir;                       // where its recorder writes
};

// The recorder's own counts, as its latest segment document told them.
struct RecorderInfo {
    bool bKnown = false; // a document carried them
    uint64_t deletedForQuota = 0, deletedForFreeSpace = 0, writeErrors = 0, queueBytes = 0;
};

class CCameras {
public:
    explicit CCameras(int64_t pictureEveryMs = 3000, int pictureWidth = 480)
        : m_PictureEveryMs(pictureEveryMs), m_PictureWidth(pictureWidth) {}

    // Dispatcher thread. True when the event was a media one.
    bool OnEvent(const _EventFields& e, int64_t nowMs);

    // Ticker thread: turns waiting key frames into pictures and reads
    // catalogues that changed. True when anything changed.
    bool Work(int64_t nowMs);

    std::vector<CameraInfo> Snapshot() const;
    RecorderInfo Recorder() const;
    uint64_t Version() const;
    // The latest picture of camera `id`; false when there is none.
    bool Picture(uint32_t id, std::string& jpeg) const;
    // The file of segment `index` (in Snapshot's order) of camera `id`, and
    // its name; false when there is none.
    bool SegmentFile(uint32_t id, size_t index, std::string& path, std::string& name) const;

private:
    struct Camera {
        CameraInfo info;
        uint32_t generation = 0;
        int codecId = 0; // an AVCodecID, from the parameters
        std::string extradata;
        std::string pendingPacket, pendingExtradata; // a key frame waiting for Work
        int pendingCodecId = 0;
        int64_t nextCopyMs = 0;
        std::string jpeg;
        std::string dir;             // where its recorder writes
        bool catalogueDirty = false; // read it again in Work
    };
    Camera& Get(uint32_t id) REQUIRES(m_Mutex);
    void OnParams(uint32_t id, std::string_view payload);
    void OnCameraDocument(std::string_view json);
    void OnSegmentDocument(std::string_view json);

    const int64_t m_PictureEveryMs;
    const int m_PictureWidth;
    mutable CMutex m_Mutex;
    std::map<uint32_t, Camera> m_Cameras GUARDED_BY(m_Mutex);
    RecorderInfo m_Recorder GUARDED_BY(m_Mutex);
    uint64_t m_Version GUARDED_BY(m_Mutex) = 0;
};

// The cameras as a JSON array, for the status document.
std::string CamerasJson(const std::vector<CameraInfo>& cameras);

} // namespace ox::integ
