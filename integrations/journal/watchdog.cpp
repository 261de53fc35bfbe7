// The watchdog's thread: a probe out, a ping for each probe back.
#include "watchdog.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <systemd/sd-daemon.h>

namespace ox::journal {

int64_t CServiceWatchdog::IntervalUs(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9')
        return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long us = std::strtoull(text, &end, 10);
    constexpr unsigned long long kDayUs = 86400ull * 1000000ull;
    if (errno != 0 || *end != '\0' || us == 0 || us > kDayUs)
        return 0;
    return static_cast<int64_t>(us);
}

CServiceWatchdog::CServiceWatchdog(PluginEventFn post, uint32_t id, int64_t intervalUs)
    : m_Post(post), m_Id(id), m_PeriodUs(intervalUs / 3 > 0 ? intervalUs / 3 : 1) {}

CServiceWatchdog::~CServiceWatchdog() { Stop(); }

void CServiceWatchdog::Start() {
    if (!m_Thread.joinable())
        m_Thread = std::thread([this] { Run(); });
}

void CServiceWatchdog::Stop() {
    {
        CMutexLock lock(m_Mutex);
        m_bStop = true;
    }
    m_Wake.NotifyOne();
    if (m_Thread.joinable())
        m_Thread.join();
}

void CServiceWatchdog::Run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // A probe still out means the bus is stuck: no ping, and no second
        // probe to queue up behind it.
        if (m_bBack.exchange(false, std::memory_order_acq_rel)) {
            sd_notify(0, "WATCHDOG=1");
            if (vdz_post_event(m_Post, m_Id, kProbeClass, kProbeType, nullptr, 0) != EVR_OK)
                m_bBack.store(true, std::memory_order_release); // none went out
        }
        next += std::chrono::microseconds(m_PeriodUs);
        CMutexLock lock(m_Mutex);
        while (!m_bStop && m_Wake.WaitUntil(m_Mutex, next)) {
        }
        if (m_bStop)
            return;
    }
}

} // namespace ox::journal
