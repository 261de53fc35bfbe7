// CServiceWatchdog: tells systemd's service watchdog (WatchdogSec=) that the
// bus still delivers. Three times per watchdog interval its thread posts a
// probe to its own plugin, and only a probe the dispatcher has handed back
// earns the next "WATCHDOG=1": a dispatcher stuck in a plugin call holds the
// probe, the pings stop and systemd restarts the service. Start and Stop run
// on the main thread (Open, Close), OnProbe on the dispatcher (Write).
#pragma once

#include "vudezova-mutex.h"
#include "vudezova-plugin.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace ox::journal {

// The probe's class and type word: the plugin's own, on no other's key.
constexpr uint32_t kProbeClass = EVT_SUB8;
constexpr uint32_t kProbeType = 0x00510003u;

class CServiceWatchdog {
public:
    // The interval systemd asks for in WATCHDOG_USEC (microseconds), or 0
    // when the text is absent or no number from 1 µs to a day.
    static int64_t IntervalUs(const char* text);

    CServiceWatchdog(PluginEventFn post, uint32_t id, int64_t intervalUs);
    ~CServiceWatchdog();
    void Start();
    void Stop();
    void OnProbe() { m_bBack.store(true, std::memory_order_release); }

private:
    void Run();

    const PluginEventFn m_Post;
    const uint32_t m_Id;
    const int64_t m_PeriodUs;
    std::atomic<bool> m_bBack{true}; // the last probe came back (or none went)
    CMutex m_Mutex;
    CCondVar m_Wake; // with m_Mutex: stopping
    bool m_bStop GUARDED_BY(m_Mutex) = false;
    std::thread m_Thread; // main thread only
};

} // namespace ox::journal
