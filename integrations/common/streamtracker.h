// The state of each camera's live stream as a plugin watching the bus can
// infer it: only admitted frames are handed out, so a frame proves a running
// stream, the frame count since the last key frame shows when the core's
// allowance is used up, and a memory alarm says throttling has begun.
// Not locked: its owner (CBusView) guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace ox::integ {

enum class StreamState { Running, Dropped, Throttled, Stopped };
const char* StreamStateName(StreamState s);

struct StreamInfo {
    uint32_t sourceId = 0;
    StreamState state = StreamState::Running;
    uint64_t frames = 0;         // frames seen in all
    uint32_t framesSinceKey = 0; // non-key frames since the last key frame
    double fps = 0;              // over the last two seconds
    int64_t lastFrameMs = 0;
};

class CStreamTracker {
public:
    // A stream that gets no frame for this long counts as stopped.
    explicit CStreamTracker(int64_t stallMs = 3000) : m_StallMs(stallMs) {}
    // Returns true when the source's state changed.
    bool OnFrame(uint32_t sourceId, bool keyFrame, int64_t nowMs);
    // Throttling began: every running stream is refused at its next frame.
    bool OnThrottling(bool throttling);
    // Applies the stall time-out and refreshes rates; true when a state changed.
    bool Tick(int64_t nowMs);
    std::vector<StreamInfo> Streams() const;

private:
    struct Entry {
        StreamInfo info;
        std::deque<int64_t> times; // frame times of the last two seconds
    };
    void Rate(Entry& e, int64_t nowMs);
    int64_t m_StallMs;
    std::map<uint32_t, Entry> m_Streams;
};

} // namespace ox::integ
