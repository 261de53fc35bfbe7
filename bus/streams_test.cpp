// Live stream admission: streams start at a key frame, end after 766 more
// frames, on throttling or on removal; each source on its own.
#include "host/dvrcore.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t A = 0x10001, B = 0x10002;

// One action of a case. kind decides which of the other fields are read; the rest keep their
// defaults.
struct Step {
    enum Kind { Frame, Throttle, Remove, Counter } kind = Frame;
    uint32_t source = 0;
    uint8_t keyFrame = 0;
    unsigned repeat = 1;
    int expected = EVR_OK;         // Frame: the result of every repetition
    bool on = false;               // Throttle
    std::optional<uint32_t> count; // Counter: the source's counter, or no stream
};
// Describes n equal frames that should all give the same result, so a run that ends in a refusal
// needs a separate step for its last frame.
Step Frames(uint32_t s, uint8_t key, unsigned n, int expected) {
    Step st;
    st.source = s;
    st.keyFrame = key;
    st.repeat = n;
    st.expected = expected;
    return st;
}
Step Frame(uint32_t s, uint8_t key, int expected) { return Frames(s, key, 1, expected); }
Step Throttle(bool on) {
    Step st;
    st.kind = Step::Throttle;
    st.on = on;
    return st;
}
Step Remove(uint32_t s) {
    Step st;
    st.kind = Step::Remove;
    st.source = s;
    return st;
}
// No value means that the source has no stream. That differs from 0, which is a stream whose
// latest frame was a key frame.
Step Count(uint32_t s, std::optional<uint32_t> n) {
    Step st;
    st.kind = Step::Counter;
    st.source = s;
    st.count = n;
    return st;
}
constexpr auto NONE = std::nullopt;

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// The key frame creates the counter at 0 and 766 further frames raise it to 766. The next one
// finds the limit reached, erases the stream and gets EVR_STREAM_DROPPED; the one after that finds
// no stream. The limit is tested before throttling, so a full stream is dropped even while
// throttling is on. A key frame under throttling does create an entry, but it is erased in the
// same call, so no stream is left once throttling ends.
TEST(LiveStreamAdmission, Cases) {
    const std::vector<Case> cases = {
        {"no stream until a key frame",
         {Frame(A, 0, EVR_NO_STREAM), Frame(A, 0, EVR_NO_STREAM), Count(A, NONE),
          Frame(A, 1, EVR_OK), Count(A, 0u)}},
        {"a key frame and 766 frames, then dropped",
         {Frame(A, 1, EVR_OK), Frames(A, 0, 766, EVR_OK), Count(A, 766u),
          Frame(A, 0, EVR_STREAM_DROPPED), Count(A, NONE), Frame(A, 0, EVR_NO_STREAM),
          Frame(A, 1, EVR_OK), Frame(A, 0, EVR_OK), Count(A, 1u)}},
        {"a key frame mid-stream resets the counter",
         {Frame(A, 1, EVR_OK), Frames(A, 0, 500, EVR_OK), Frame(A, 1, EVR_OK), Count(A, 0u),
          Frames(A, 0, 766, EVR_OK), Frame(A, 0, EVR_STREAM_DROPPED)}},
        {"only the value 1 marks a key frame",
         {Frame(A, 2, EVR_NO_STREAM), Frame(A, 0xFF, EVR_NO_STREAM), Frame(A, 1, EVR_OK),
          Frames(A, 2, 766, EVR_OK), Frame(A, 2, EVR_STREAM_DROPPED)}},
        {"throttling refuses a key frame and the stream is gone",
         {Throttle(true), Frame(A, 1, EVR_THROTTLED), Count(A, NONE), Frame(A, 0, EVR_NO_STREAM),
          Throttle(false), Frame(A, 0, EVR_NO_STREAM), Frame(A, 1, EVR_OK), Frame(A, 0, EVR_OK)}},
        {"throttling ends a running stream at its next frame",
         {Frame(A, 1, EVR_OK), Frames(A, 0, 10, EVR_OK), Throttle(true), Frame(A, 0, EVR_THROTTLED),
          Count(A, NONE), Frame(A, 0, EVR_NO_STREAM), Frame(A, 1, EVR_THROTTLED),
          Frame(A, 0, EVR_NO_STREAM)}},
        {"a full stream is dropped with 4 even while throttling",
         {Frame(A, 1, EVR_OK), Frames(A, 0, 766, EVR_OK), Throttle(true),
          Frame(A, 0, EVR_STREAM_DROPPED), Frame(A, 0, EVR_NO_STREAM)}},
        {"two sources are independent",
         {Frame(A, 1, EVR_OK), Frame(B, 0, EVR_NO_STREAM), Frame(B, 1, EVR_OK),
          Frames(A, 0, 766, EVR_OK), Frames(B, 0, 10, EVR_OK), Frame(A, 0, EVR_STREAM_DROPPED),
          Count(A, NONE), Count(B, 10u), Frame(B, 0, EVR_OK), Frame(A, 1, EVR_OK), Count(B, 11u),
          Frame(B, 1, EVR_OK), Count(A, 0u), Count(B, 0u)}},
        {"removal ends one source's stream only",
         {Frame(A, 1, EVR_OK), Frame(B, 1, EVR_OK), Frames(A, 0, 3, EVR_OK), Remove(A),
          Remove(0x999), Count(A, NONE), Frame(A, 0, EVR_NO_STREAM), Frame(B, 0, EVR_OK),
          Frame(A, 1, EVR_OK), Frame(A, 0, EVR_OK)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new core for each case, so neither streams nor the throttling flag carry over.
        dvrcore core(wxFileName("/tmp/vdz-primitives/vuDezova"));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (st.kind) {
            case Step::Frame:
                for (unsigned n = 0; n < st.repeat; ++n) {
                    // Called directly rather than through Post, so the results are those of
                    // admission alone.
                    int result = core.AdmitLiveFrame(st.source, st.keyFrame);
                    // Compared by hand so that a failure names the frame within the run, which
                    // matters with up to 766 repetitions in one step.
                    if (result != st.expected) {
                        ADD_FAILURE() << "frame " << n << " of " << st.repeat << ": " << result
                                      << ", expected " << st.expected;
                        // Leaves the repeat loop only. One wrong frame usually upsets the ones
                        // after it, so a step reports its first failure and the case goes on.
                        break;
                    }
                }
                break;
            // Stays in force for the following steps until another Throttle step changes it.
            case Step::Throttle: core.m_bThrottling = st.on; break;
            case Step::Remove: core.RemoveStream(st.source); break;
            case Step::Counter: {
                // The map is shared state guarded by this mutex. The lock ends with the block,
                // before the next step, whose AdmitLiveFrame or RemoveStream takes the same mutex.
                CMutexLock lock(core.m_StreamMutex);
                auto it = core.m_Streams.find(st.source);
                // Tests whether a count was given, not whether it is non-zero: Count(A, 0u) takes
                // this branch and requires a stream with counter 0.
                if (st.count)
                    EXPECT_TRUE(it != core.m_Streams.end() && it->second == *st.count)
                        << (it == core.m_Streams.end() ? std::string("no stream")
                                                       : std::to_string(it->second));
                else
                    EXPECT_TRUE(it == core.m_Streams.end());
                break;
            }
            }
        }
    }
}

} // namespace
