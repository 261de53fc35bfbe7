// What the player's time line shows of one camera: the spans recorded
// (from its segment catalogue, read incrementally) and its motion events
// (from its events catalogue), over a bounded window, as JSON. CTimeline
// is called on the HTTP thread; its lock guards only its own cursors, never
// held across anything but reading the catalogue's new lines.
#pragma once

#include "catalogue.h"
#include "eventcatalogue.h"
#include "vudezova-mutex.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ox::live {

struct Span {
    int64_t startUs = 0, endUs = 0;
    uint64_t segments = 0;
};

// The segments (oldest first) overlapping [fromUs, toUs), joined where one
// ends within joinUs of the next one's start; at most maxSpans, the rest
// cut off and `truncated` set.
std::vector<Span> RecordedSpans(const std::vector<media::SegmentDoc>& segments, int64_t fromUs,
                                int64_t toUs, int64_t joinUs, size_t maxSpans, bool& truncated);

// The events of dir's catalogue overlapping [fromUs, toUs) (one an event,
// its last line; one still going overlaps everything after its start),
// oldest first, at most maxEvents (the newest kept, `truncated` set). A
// catalogue past its bound is not read and `refused` is set.
std::vector<media::MotionDoc> ReadEvents(const std::string& dir, int64_t fromUs, int64_t toUs,
                                         size_t maxEvents, bool& truncated, bool& refused);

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
    struct Followed {
        std::string dir;
        media::CatalogueCursor cursor;
        std::vector<media::SegmentDoc> docs;
    };
    const size_t m_MaxCameras;
    CMutex m_Mutex;
    std::map<uint32_t, Followed> m_Cameras GUARDED_BY(m_Mutex);
};

} // namespace ox::live
