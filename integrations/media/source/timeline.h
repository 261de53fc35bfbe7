// A camera's wall-clock time line: each generation is anchored to the clock
// when its first packet arrives and follows the camera's time stamps only
// while they increase and stay within a tolerance of the clock; anything
// else (stamps going back, standing still or jumping, the clock stepping)
// is a discontinuity, re-anchored to the clock. Pure arithmetic on the
// times it is given; used by one camera thread.
#pragma once

#include <cstdint>

namespace ox::media {

class CTimeLine {
public:
    static constexpr int64_t kNoStamp = INT64_MIN;

    enum class Input {
        Live,  // a camera: packets may come late, in bursts, never early
        Paced, // a file sent at its own pace: due when its stamps say
        Fast,  // a file read as fast as it goes: no clock to follow
    };
    CTimeLine(int64_t toleranceUs, Input input) : m_ToleranceUs(toleranceUs), m_Input(input) {}

    struct Place {
        int64_t wallUs = 0;         // where the packet sits on the time line
        int64_t dueMonoUs = 0;      // when, on the monotonic clock, it is due
        bool discontinuity = false; // it starts a new generation
        bool arrival = false;       // no stamp: dated by its arrival
    };
    // dtsUs: the packet's stamp in microseconds, or kNoStamp. The clocks'
    // readings now. The first packet after Reset, or after a break, is a
    // discontinuity.
    Place Next(int64_t dtsUs, int64_t monoUs, int64_t wallUs);
    // The input was reopened: the next packet starts anew.
    void Reset() { m_bAnchored = false; }

private:
    void Anchor(int64_t dtsUs, int64_t monoUs, int64_t wallUs);

    int64_t m_ToleranceUs;
    Input m_Input;
    bool m_bAnchored = false;
    bool m_bStamped = false; // baseDts is a camera stamp
    int64_t m_BaseDts = 0, m_BaseMono = 0, m_BaseWall = 0;
    int64_t m_ClockOffset = 0; // wall minus monotonic at the anchor
    int64_t m_LastDts = 0, m_LastWall = 0;
};

} // namespace ox::media
