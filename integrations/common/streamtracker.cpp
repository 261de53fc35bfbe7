// Inferred stream states.
#include "streamtracker.h"

#include "vudezova-plugin.h"

namespace ox::integ {

namespace {
constexpr int64_t kRateWindowMs = 2000;
constexpr size_t kMaxTimes = 4096;
constexpr size_t kMaxStreams = 256; // sources beyond these are not followed
} // namespace

const char* StreamStateName(StreamState s) {
    switch (s) {
    case StreamState::Running: return "running";
    case StreamState::Dropped: return "dropped";
    case StreamState::Throttled: return "throttled";
    case StreamState::Stopped: return "stopped";
    }
    return "unknown";
}

// Cuts the times down to the window and derives fps from those left. OnFrame calls it after adding
// a time; Tick calls it so that the rate falls to 0 when frames cease.
void CStreamTracker::Rate(Entry& e, int64_t nowMs) {
    while (!e.times.empty() &&
           (e.times.front() <= nowMs - kRateWindowMs || e.times.size() > kMaxTimes))
        e.times.pop_front();
    // Divides by the full window: 50 times give 50 * 1000 / 2000 = 25 fps. A stream younger than
    // two seconds therefore reads low.
    e.info.fps = e.times.size() * 1000.0 / kRateWindowMs;
}

bool CStreamTracker::OnFrame(uint32_t sourceId, bool keyFrame, int64_t nowMs) {
    // Entries are never erased, so once the table is full a new source is refused for good, while
    // known ones are still updated.
    if (m_Streams.size() >= kMaxStreams && !m_Streams.count(sourceId))
        return false;
    Entry& e = m_Streams[sourceId];
    // A fresh entry already says Running by default, so the frame count tells whether that state
    // was ever earned.
    const StreamState before = e.info.frames ? e.info.state : StreamState::Stopped;
    e.info.sourceId = sourceId;
    ++e.info.frames;
    e.info.lastFrameMs = nowMs;
    e.times.push_back(nowMs);
    Rate(e, nowMs);
    // The count stops at EVT_MAX_LIVE_FRAMES, so the state stays Dropped until a key frame sets it
    // back to 0.
    if (keyFrame) {
        e.info.framesSinceKey = 0;
    } else if (e.info.framesSinceKey < EVT_MAX_LIVE_FRAMES) {
        ++e.info.framesSinceKey;
    }
    // The core admits EVT_MAX_LIVE_FRAMES frames after a key frame and then
    // drops the stream at the next one, which we are never handed.
    e.info.state =
        e.info.framesSinceKey >= EVT_MAX_LIVE_FRAMES ? StreamState::Dropped : StreamState::Running;
    return e.info.state != before || e.info.frames == 1;
}

bool CStreamTracker::OnThrottling(bool throttling) {
    bool changed = false;
    if (!throttling)
        return false; // streams restart with their next key frame
    // Dropped and Stopped streams keep their state. A throttled one leaves it in OnFrame, when its
    // next frame arrives.
    for (auto& [id, e] : m_Streams)
        if (e.info.state == StreamState::Running) {
            e.info.state = StreamState::Throttled;
            changed = true;
        }
    return changed;
}

bool CStreamTracker::Tick(int64_t nowMs) {
    bool changed = false;
    for (auto& [id, e] : m_Streams) {
        Rate(e, nowMs);
        // Only Running can time out. The test is strict: with a stall time of 3000, a gap of 3000
        // ms still runs and 3001 stops.
        if (e.info.state == StreamState::Running && nowMs - e.info.lastFrameMs > m_StallMs) {
            e.info.state = StreamState::Stopped;
            changed = true;
        }
    }
    return changed;
}

std::vector<StreamInfo> CStreamTracker::Streams() const {
    std::vector<StreamInfo> out;
    for (const auto& [id, e] : m_Streams)
        out.push_back(e.info);
    return out;
}

} // namespace ox::integ
