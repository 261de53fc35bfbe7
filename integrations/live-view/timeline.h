// What the player's time line shows of one camera: the spans recorded
// (from its segment catalogue, read incrementally) and its motion events
// (from its events catalogue), over a bounded window, as JSON. The
// catalogues are read on CTimelineReader's own thread, never the HTTP
// library's: a first read of a large one would hold every live viewer
// that thread serves. CTimeline's lock guards only its own cursors, never
// held across anything but reading the catalogue's new lines.
#pragma once

#include "catalogue.h"
#include "eventcatalogue.h"
#include "vudezova-mutex.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ox::live {

struct Span {
    int64_t startUs = 0, endUs = 0;
    uint64_t segments = 0;
};

// The segments (oldest first) overlapping [fromUs, toUs), joined where one
// ends within joinUs of the next one's start; at most maxSpans, the rest
// cut off and `truncated` set.
// Seg: anything with startUs and endUs.
template <class Seg>
std::vector<Span> RecordedSpans(const std::vector<Seg>& segments, int64_t fromUs, int64_t toUs,
                                int64_t joinUs, size_t maxSpans, bool& truncated) {
    std::vector<Span> spans;
    truncated = false;
    for (const Seg& s : segments) {
        if (s.endUs <= fromUs || s.startUs >= toUs || s.endUs <= s.startUs)
            continue;
        if (!spans.empty() && s.startUs <= spans.back().endUs + joinUs) {
            spans.back().endUs = std::max(spans.back().endUs, s.endUs);
            ++spans.back().segments;
            continue;
        }
        if (spans.size() == maxSpans) {
            truncated = true;
            break;
        }
        spans.push_back({s.startUs, s.endUs, 1});
    }
    return spans;
}

// The events of dir's catalogue overlapping [fromUs, toUs) (one an event,
// its last line; one still going overlaps everything after its start),
// oldest first, at most maxEvents (the newest kept, `truncated` set). A
// catalogue past its bound is not read and `refused` is set.
std::vector<media::MotionDoc> ReadEvents(const std::string& dir, int64_t fromUs, int64_t toUs,
                                         size_t maxEvents, bool& truncated, bool& refused);
// ReadEvents in two: every event of the catalogue, then those of a window.
std::vector<media::MotionDoc> ReadAllEvents(const std::string& dir, bool& refused);
std::vector<media::MotionDoc> EventsIn(const std::vector<media::MotionDoc>& events, int64_t fromUs,
                                       int64_t toUs, size_t maxEvents, bool& truncated);

// A snapshot's name as the events catalogue may give it: a plain .jpg file.
bool SnapshotName(const std::string& file);

// nowUs: the appliance's clock, which the page goes by.
std::string SpansJson(uint32_t camera, int64_t fromUs, int64_t toUs, int64_t nowUs,
                      const std::vector<Span>& spans, bool truncated);
std::string EventsJson(uint32_t camera, int64_t fromUs, int64_t toUs, int preRollSeconds,
                       const std::vector<media::MotionDoc>& events, bool truncated);

class CTimeline {
public:
    explicit CTimeline(size_t maxCameras) : m_MaxCameras(maxCameras) {}
    // RecordedSpans of the camera recorded in dir, as its catalogue is now.
    std::vector<Span> Spans(uint32_t camera, const std::string& dir, int64_t fromUs, int64_t toUs,
                            size_t maxSpans, bool& truncated);

private:
    // Only the times: 16 bytes a segment, where a document costs ten times that.
    struct Times {
        int64_t startUs = 0, endUs = 0;
    };
    struct Followed {
        std::string dir;
        media::CatalogueCursor cursor;
        std::vector<Times> times;
    };
    const size_t m_MaxCameras;
    CMutex m_Mutex;
    std::map<uint32_t, Followed> m_Cameras GUARDED_BY(m_Mutex);
};

// CTimelineReader: the time line's answers, read on a thread of its own.
// An HTTP thread asks (Ask), which suspends its connection; the reader
// answers and resumes it, and the connection, asked again, takes its
// answer (Take). A few asks wait at most; one more is refused at once.
// Suspends and resumes happen under the lock, so no wake is lost. Start
// and Stop run on the server's starting thread.
class CTimelineReader {
public:
    using ConnectionFn = std::function<void(void* connection)>;
    enum class Kind { Spans, Events };
    struct Asked {
        Kind kind = Kind::Spans;
        uint32_t camera = 0;
        std::string dir;
        int64_t fromUs = 0, toUs = 0, nowUs = 0;
        int preRollSeconds = 0;
    };
    struct Answer {
        unsigned status = 500;
        std::string body;
    };
    enum class Queued { Yes, Busy, Stopped };
    // Asks read or waiting at once; a connection has one at a time, so this
    // bounds the answers kept too.
    static constexpr size_t kMaxWaiting = 8;
    // Cameras whose events are kept parsed (the segments' times are kept for
    // every camera the time line follows).
    static constexpr size_t kMaxEventCameras = 8;

    CTimelineReader(size_t maxCameras, ConnectionFn suspend, ConnectionFn resume)
        : m_Timeline(maxCameras), m_Suspend(std::move(suspend)), m_Resume(std::move(resume)) {}
    ~CTimelineReader() { Stop(); }
    CTimelineReader(const CTimelineReader&) = delete;
    CTimelineReader& operator=(const CTimelineReader&) = delete;

    // `hook` (tests): run on the reader's thread before each read.
    bool Start(std::string& error, std::function<void()> hook = {});
    // Answers every waiting connection (503) and resumes it.
    void Stop();

    // HTTP thread. Yes: the connection is suspended until its answer is there.
    Queued Ask(void* connection, Asked asked);
    // HTTP thread: the connection's answer, once read (taken away).
    bool Take(void* connection, Answer& answer);
    // HTTP thread: the connection's request ended; nothing of it is kept.
    void Forget(void* connection);

private:
    struct EventsRead {
        std::string dir;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modifiedNs = 0;
        uint64_t used = 0;
        std::vector<media::MotionDoc> events;
    };
    void Run();
    Answer Read(const Asked& asked);
    const std::vector<media::MotionDoc>* Events(uint32_t camera, const std::string& dir,
                                                bool& refused);

    // The reader thread's own.
    CTimeline m_Timeline;
    std::map<uint32_t, EventsRead> m_Events;
    std::vector<media::MotionDoc> m_Uncached;
    uint64_t m_Used = 0;
    std::function<void()> m_Hook;

    const ConnectionFn m_Suspend, m_Resume;
    std::thread m_Thread;
    CMutex m_Mutex;
    CCondVar m_Wake; // with m_Mutex: an ask, or stopping
    std::deque<std::pair<void*, Asked>> m_Asks GUARDED_BY(m_Mutex);
    std::map<void*, Answer> m_Answers GUARDED_BY(m_Mutex);
    size_t m_Reading GUARDED_BY(m_Mutex) = 0; // asks taken off m_Asks, not yet answered
    bool m_bStop GUARDED_BY(m_Mutex) = false;
    bool m_bRunning GUARDED_BY(m_Mutex) = false;
};

} // namespace ox::live
