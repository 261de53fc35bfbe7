// CHousekeeping: the core's housekeeping over its bus: the settings of
// core.xml, the scheduler thread with its watchdog on the dispatcher's
// calls, payload trims and memory throttling. The scheduler is started and
// ended on the main thread; its work runs on the scheduler thread (see
// each group below).
#pragma once

#include "bus/eventbus.h"

#include <atomic>
#include <cstdint>

class SchedulerThread;

// A plugin call the dispatcher is in longer than this is logged while the
// core runs, in ms: a setting, and its range.
constexpr uint32_t kDefaultSlowCallMs = 5000;
constexpr uint32_t kMinSlowCallMs = 100;
constexpr uint32_t kMaxSlowCallMs = 3600000;

class CHousekeeping : public CEventBus {
public:
    CHousekeeping() = default;

    // Start and Stop steps, main thread (housekeeping/scheduler.cpp).
    int InitScheduler();
    int CleanupScheduler();

    // Scheduler thread (housekeeping/settings.cpp, housekeeping/throttle.cpp).
    int Config();
    void Config(bool throttling);
    // The plugin settings of core.xml, before any plugin thread starts;
    // main thread, at Start (housekeeping/settings.cpp).
    void ReadPluginSettings();
    void Alarm(long now);
    void Throttle(bool low, long now);

    // The slow-call threshold in ms, for the scheduler's watchdog.
    uint32_t SlowCallMs() const { return m_SlowCallMs.load(); }

protected:
    // The core (host/dvrcore.h) publishes these under their names.
    SchedulerThread* m_pScheduler = nullptr; // main thread only
    // When a plugin call counts as slow, in ms: "SlowCallMs" of core.xml,
    // read when Start begins; the scheduler's watchdog reads it.
    std::atomic<uint32_t> m_SlowCallMs{kDefaultSlowCallMs};
    int32_t m_LastLowMemory = 0; // scheduler thread only
};
