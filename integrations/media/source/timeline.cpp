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
    // Broken stamps start the next generation where the clock is, but never
    // before the last one: they may have run ahead of it by the tolerance.
    // A clock that stepped is taken as it reads.
    const bool stepped = m_bAnchored && Distance(wallUs - monoUs, m_ClockOffset) > m_ToleranceUs;
    auto restart = [&] {
        const int64_t ahead =
            m_bAnchored && !stepped ? std::max<int64_t>(0, m_LastWall - wallUs) : 0;
        Anchor(dtsUs, monoUs + ahead, wallUs + ahead);
        p.wallUs = wallUs + ahead;
        p.dueMonoUs = monoUs + ahead;
        p.discontinuity = true;
        p.arrival = dtsUs == kNoStamp;
        return p;
    };
    // A clock that stepped by more than the tolerance: what follows is
    // dated by the clock as it now reads.
    if (!m_bAnchored || stepped)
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
    // Live and paced input stays near the clock; a file read as fast as it
    // goes has none: there a step between two packets past the tolerance
    // is the jump.
    if (m_Input == Input::Fast ? Distance(dtsUs, m_LastDts) > m_ToleranceUs
                               : Distance(due, monoUs) > m_ToleranceUs)
        return restart();
    if (m_Input == Input::Live && due > monoUs) {
        // A packet is never dated after it arrived: packets read ahead while
        // the input was opened, or a late first one, come early against the
        // anchor, which moves back to them. Dates stay in order, and each
        // rests on the packet that came soonest.
        m_BaseMono -= due - monoUs;
        due = monoUs;
    }
    m_LastDts = dtsUs;
    p.dueMonoUs = due;
    p.wallUs = m_LastWall = due + m_ClockOffset;
    return p;
}

} // namespace ox::media
