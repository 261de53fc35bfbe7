// CRangeCache: recorded ranges as MP4 files, built on a thread of its own
// (never the bus's or the HTTP library's) into a cache directory, a
// bounded number of files kept. The dispatcher tells it where each
// camera's recorder writes (OnSegment); an HTTP thread asks for a range
// (Get) and, while it is being planned, has its connection suspended
// through `suspend` and resumed through `resume` when its size and first
// bytes are known - both under the cache's lock, so no wake is lost. From
// then on it is sent while it is written (a CGrowingFile), and once written
// from the file. Every member but the constants is guarded by m_Mutex.
#pragma once

#include "catalogue.h"
#include "growingfile.h"
#include "rangebuilder.h"
#include "vudezova-mutex.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ox::live {

struct RangeLimits {
    std::string directory = "live-view-cache";
    size_t maxFiles = 8;
    int64_t maxRangeUs = int64_t(3600) * 1000000;
    size_t maxCameras = 32;
    std::string recordings = "recordings"; // the recorder's directory, a camera's by its name
};

class CRangeCache {
public:
    using ConnectionFn = std::function<void(void* connection)>;
    CRangeCache(const RangeLimits& limits, ConnectionFn suspend, ConnectionFn resume);
    ~CRangeCache();
    CRangeCache(const CRangeCache&) = delete;
    CRangeCache& operator=(const CRangeCache&) = delete;

    // Main thread: creates the directory (removing files of an earlier
    // run) and starts the thread. False with `error` set.
    bool Start(std::string& error);
    void Stop();

    // Dispatcher thread: a recorder's segment document; a source's camera
    // document, which finds what was recorded of the camera before this run
    // (its name's directory with a catalogue) before its next segment closes.
    void OnSegment(const std::string& json);
    void OnCamera(const std::string& json);

    struct Result {
        enum { Ready, Writing, Pending, Failed } state = Failed;
        std::string path;    // Ready: the file
        int64_t startUs = 0; // Ready: the wall time of its first packet (its time 0)
        std::shared_ptr<CGrowingFile> writing; // Writing: the file as far as it is written
        std::string error;
        unsigned status = 500; // Failed: the HTTP status to answer with
    };
    // HTTP threads. Pending: the connection was suspended; it is resumed
    // when the range is planned, and then asks again.
    Result Get(uint32_t camera, int64_t fromUs, int64_t toUs, void* connection);
    // Any thread: where the camera's recorder writes; false when unknown.
    bool CameraDir(uint32_t camera, std::string& dir);
    // Tests: called on the cache's thread each time more of a range is final.
    void SetWriteHook(std::function<void(uint64_t bytes)> hook);

private:
    using Key = std::tuple<uint32_t, int64_t, int64_t>;
    struct Entry {
        bool built = false, failed = false;
        std::string path, error;
        int64_t startUs = 0;
        unsigned status = 500;
        std::vector<void*> waiters;
        std::shared_ptr<CGrowingFile> writing; // planned, being written
        uint64_t order = 0;                    // for eviction, oldest first
        // A failure, or a file that ended at the recording's edge, is built
        // again when asked for after this (steady milliseconds); 0: never.
        int64_t staleMs = 0;
    };
    void Run();
    // Writes a planned range into `path`, sent meanwhile through `writing`.
    bool Write(const Key& key, const std::vector<media::SegmentDoc>& catalogue, RangePlan& plan,
               const std::string& path, std::shared_ptr<CGrowingFile>& writing);
    // The job's end: the entry built or failed, its waiters resumed.
    void Finish(const Key& key, bool ok, const std::string& path, const RangeOutcome& outcome,
                const std::vector<media::SegmentDoc>& catalogue,
                const std::shared_ptr<CGrowingFile>& writing);
    void Evict() REQUIRES(m_Mutex);

    const RangeLimits m_Limits;
    const ConnectionFn m_Suspend, m_Resume;
    std::thread m_Thread;

    CMutex m_Mutex;
    CCondVar m_Wake;                                            // with m_Mutex: a job, or stopping
    std::map<uint32_t, std::string> m_Dirs GUARDED_BY(m_Mutex); // camera -> its directory
    std::map<Key, Entry> m_Entries GUARDED_BY(m_Mutex);
    std::deque<Key> m_Jobs GUARDED_BY(m_Mutex);
    std::vector<std::string> m_Trash GUARDED_BY(m_Mutex); // files to remove after the job
    uint64_t m_Next GUARDED_BY(m_Mutex) = 0;
    bool m_bStop GUARDED_BY(m_Mutex) = false;
    bool m_bRunning GUARDED_BY(m_Mutex) = false;
    std::function<void(uint64_t)> m_WriteHook GUARDED_BY(m_Mutex);
};

} // namespace ox::live
