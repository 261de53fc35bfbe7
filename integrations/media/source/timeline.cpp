// A camera's time line, on its thread.
#include "timeline.h"

#include <algorithm>

namespace ox::media {

namespace {
int64_t Distance(int64_t a, int64_t b) {
    int64_t d = 0;
    if (__builtin_sub_overflow(a, b, &d) || d == INT64_MIN)
        return INT64_MAX;
    return d < 0 ? -d : d;
}
} // namespace

void CTimeLine::Anchor(int64_t dtsUs, int64_t monoUs, int64_t wallUs) {
    m_bAnchored = true;
    m_bStamped = dtsUs != kNoStamp;
    m_ClockOffset = wallUs - monoUs;
    m_BaseDts = m_LastDts = dtsUs;
    m_BaseMono = monoUs;
    m_LastWall = wallUs;
}

CTimeLine::Place CTimeLine::Next(int64_t dtsUs, int64_t monoUs, int64_t wallUs) {
    Place p;
    auto restart = [&] {
        Anchor(dtsUs, monoUs, wallUs);
        p.wallUs = wallUs;
        p.dueMonoUs = monoUs;
        p.discontinuity = true;
        p.arrival = dtsUs == kNoStamp;
        return p;
    };
    // A clock that stepped by more than the tolerance: what follows is
    // dated by the clock as it now reads.
    if (!m_bAnchored || Distance(wallUs - monoUs, m_ClockOffset) > m_ToleranceUs)
        return restart();
    if (dtsUs == kNoStamp) {
        p.arrival = true;
        p.dueMonoUs = monoUs;
        p.wallUs = m_LastWall = std::max(monoUs + m_ClockOffset, m_LastWall);
        return p;
    }
    if (!m_bStamped) {
        // The first stamp after packets without: it is where it arrived.
        m_bStamped = true;
        m_BaseDts = dtsUs;
        m_BaseMono = std::max(monoUs, m_LastWall - m_ClockOffset);
        m_LastDts = dtsUs;
    } else if (dtsUs <= m_LastDts) {
        return restart(); // back, or standing still
    }
    int64_t since = 0, due = 0;
    if (__builtin_sub_overflow(dtsUs, m_BaseDts, &since) ||
        __builtin_add_overflow(m_BaseMono, since, &due))
        return restart();
    // Live: the stamps stay near the clock. A file read as fast as it goes
    // has no clock to follow: there a step between two packets past the
    // tolerance is the jump.
    if (m_bFollowClock ? Distance(due, monoUs) > m_ToleranceUs
                       : Distance(dtsUs, m_LastDts) > m_ToleranceUs)
        return restart();
    m_LastDts = dtsUs;
    p.dueMonoUs = due;
    p.wallUs = m_LastWall = due + m_ClockOffset;
    return p;
}

} // namespace ox::media
