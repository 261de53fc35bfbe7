// CLiveHub: the live view's cameras and viewers. The dispatcher thread
// hands it each camera's parameters and packets (OnParams, OnPacket; its
// audio through OnAudioParams, OnAudio, into the same fragments): a
// packet becomes one fragment, built once and shared by every viewer of
// the camera, and joins the camera's current group of pictures (bounded in
// bytes, so a new viewer starts at once from the latest key frame). The
// HTTP threads add viewers, read their bytes and remove them.
//
// Nothing a viewer does can hold the dispatcher: each viewer has its own
// queue of shared fragments, bounded in bytes; a viewer whose queue is
// full loses it and starts again at the next key frame. A viewer with
// nothing to send is suspended through `suspend` and resumed through
// `resume`, both called with the hub's lock held so no wake is lost.
// Every member but the constants is guarded by m_Mutex; a viewer's
// current fragment and offset belong to the thread that reads it.
#pragma once

#include "fragmenter.h"
#include "vudezova-mutex.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ox::live {

struct HubLimits {
    size_t maxCameras = 32;
    size_t maxViewers = 32;          // in all
    size_t maxViewersPerCamera = 16; // of one camera
    size_t gopBytes = 4u << 20;      // the kept group of pictures of one camera
    size_t queueBytes = 4u << 20;    // waiting for one viewer
    size_t packetBytes = 8u << 20;   // a larger packet is not shown
    int64_t idleMs = 10000;          // a viewer that gets nothing for this long is ended
};

struct CameraView {
    uint32_t id = 0;
    std::string name, codec, codecString, error;
    uint32_t width = 0, height = 0;
    bool playable = false; // an initialization segment is there
    size_t viewers = 0;
    size_t gopBytes = 0, gopFragments = 0;
    uint64_t fragments = 0; // built in all
};

// Times in microseconds, bucketed about 3 % wide; a quantile is its
// bucket's middle. Whoever holds one serializes it.
class CLatencyHistogram {
public:
    void Record(int64_t us);
    uint64_t Count() const { return m_Count; }
    int64_t Quantile(double q) const; // 0 when empty
    int64_t Max() const { return m_Max; }

private:
    static constexpr size_t kBuckets = 64 + 34 * 32; // to about 2^40 us
    uint64_t m_Buckets[kBuckets] = {};
    uint64_t m_Count = 0;
    int64_t m_Max = 0;
};

// How long a live packet took to its viewers: from the source's date of it
// (wallUs: never after its arrival, so this bounds the time from arrival)
// and from the hub's receipt of it, to the library asking for more after
// sending its fragment's last byte (written to the socket by then). One
// sample a fragment and viewer; not the group of pictures a viewer starts with.
struct HubLatency {
    uint64_t samples = 0;
    int64_t arrivalP50Us = 0, arrivalP99Us = 0, arrivalMaxUs = 0;
    int64_t hubP50Us = 0, hubP99Us = 0, hubMaxUs = 0;
};
std::string LatencyJson(const HubLatency& latency);

struct HubCounts {
    size_t viewers = 0;
    uint64_t served = 0;   // viewers added in all
    uint64_t refused = 0;  // viewers refused by a limit
    uint64_t restarts = 0; // times a viewer's full queue was dropped to the next key frame
    uint64_t skipped = 0;  // fragments not queued for a viewer that waits for a key frame
    uint64_t bytesOut = 0; // handed to the HTTP library
    uint64_t queuedBytes = 0;
    HubLatency latency;
};

class CLiveHub {
public:
    using ConnectionFn = std::function<void(void* connection)>;
    CLiveHub(const HubLimits& limits, ConnectionFn suspend, ConnectionFn resume);
    ~CLiveHub();
    CLiveHub(const CLiveHub&) = delete;
    CLiveHub& operator=(const CLiveHub&) = delete;

    // Dispatcher thread.
    void OnParams(uint32_t camera, const void* data, uint32_t length);
    void OnPacket(uint32_t camera, const _MediaPacketDetail& detail, const void* data,
                  uint32_t length);
    // A camera's audio: its parameters (after the video's) and packets.
    void OnAudioParams(uint32_t camera, const void* data, uint32_t length);
    void OnAudio(uint32_t camera, const _MediaPacketDetail& detail, const void* data,
                 uint32_t length);

    struct Viewer;
    enum class Join { Ok, NoCamera, NotPlayable, Full, Stopping };
    // HTTP threads. Ok: `viewer` is set and must be given back to Remove.
    Join Add(uint32_t camera, void* connection, Viewer*& viewer);
    // Up to `max` bytes for the viewer: > 0 bytes written, 0 nothing now
    // (the viewer was suspended), -1 the stream is over.
    long Read(Viewer& viewer, uint8_t* buf, size_t max);
    void Remove(Viewer* viewer);

    // Any thread: resumes every suspended viewer, so ended and idle ones
    // finish and closed sockets are noticed. Stop ends every viewer.
    void WakeAll();
    void Stop();

    std::vector<CameraView> Cameras() const;
    HubCounts Counts() const;

private:
    struct Camera;
    // wallUs, hubUs: when the packet was dated, and when it came (0: untimed).
    void Queue(Viewer& v, const FragmentPtr& f, int64_t wallUs, int64_t hubUs) REQUIRES(m_Mutex);
    void Wake(Viewer& v) REQUIRES(m_Mutex);
    void EndViewers(Camera& c) REQUIRES(m_Mutex);
    void NewInit(Camera& c, const CFragmenter& fr) REQUIRES(m_Mutex);
    void Share(Camera& c, const FragmentPtr& f, int64_t wallUs = 0, int64_t hubUs = 0)
        REQUIRES(m_Mutex);

    const HubLimits m_Limits;
    const ConnectionFn m_Suspend, m_Resume;
    CLatencyHistogram m_FromArrival GUARDED_BY(m_Mutex), m_FromHub GUARDED_BY(m_Mutex);
    // The fragmenters are the dispatcher's alone.
    std::map<uint32_t, std::unique_ptr<CFragmenter>> m_Fragmenters;

    mutable CMutex m_Mutex;
    std::map<uint32_t, std::unique_ptr<Camera>> m_Cameras GUARDED_BY(m_Mutex);
    std::list<Viewer> m_Viewers GUARDED_BY(m_Mutex);
    HubCounts m_Counts GUARDED_BY(m_Mutex);
    bool m_bStopping GUARDED_BY(m_Mutex) = false;
};

} // namespace ox::live
