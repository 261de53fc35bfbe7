// Log lines for what outsiders can repeat at will (malformed requests,
// broken time stamps): the first is logged, then at most one an interval,
// with how many came meanwhile. Plain data; the caller serializes it.
#pragma once

#include <cstdint>

namespace ox::media {

class CRateLimit {
public:
    explicit CRateLimit(int64_t intervalUs) : m_IntervalUs(intervalUs) {}
    // One more occurrence at nowUs (a monotonic clock). True when it is to
    // be logged; count is then how many it stands for, itself included.
    bool Note(int64_t nowUs, uint64_t& count) {
        ++m_Pending;
        if (m_bLogged && nowUs - m_LastUs < m_IntervalUs)
            return false;
        m_bLogged = true;
        m_LastUs = nowUs;
        count = m_Pending;
        m_Pending = 0;
        return true;
    }

private:
    int64_t m_IntervalUs;
    int64_t m_LastUs = 0;
    bool m_bLogged = false;
    uint64_t m_Pending = 0;
};

} // namespace ox::media
