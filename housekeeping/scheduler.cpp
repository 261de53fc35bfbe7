// The scheduler: starts the asynchronous readers, reads the settings, then
// wakes every 100 ms to watch the clock and the dispatcher's plugin calls
// and, with throttling enabled, probe memory once per second. InitScheduler and CleanupScheduler run on the main
// thread, execute on the scheduler thread.
#include "housekeeping/scheduler.h"

#include "housekeeping/housekeeping.h"
#include "housekeeping/watchdog.h"
#include "os/os.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <new>
#include <system_error>
#include <wx/log.h>

namespace {

// Resident bytes above this (190 MiB) count as low memory.
constexpr unsigned long kLowMemoryBytes = 0x0BE00000;
constexpr int kPassMilliseconds = 100;

} // namespace

int CHousekeeping::InitScheduler() {
    // The watchdog logs from the scheduler thread to the target the main
    // thread has, made here if the main thread has not logged yet.
    wxLog::GetActiveTarget();
    auto* scheduler = new (std::nothrow) SchedulerThread(this);
    bool started = scheduler != nullptr && Os().MayStartThread(ThreadRole::kScheduler);
    if (started) {
        try {
            scheduler->start();
        } catch (const std::system_error&) {
            started = false;
        }
    }
    if (!started) {
        // No thread: run without housekeeping rather than let Stop wait for
        // a body that never ran.
        delete scheduler;
        wxLogError("scheduler thread did not start; the core runs without housekeeping");
        return 1;
    }
    m_pScheduler = scheduler;
    return 1;
}

int CHousekeeping::CleanupScheduler() {
    if (m_pScheduler == nullptr)
        return 1;
    m_pScheduler->signal();
    while (!m_pScheduler->get_finished())
        pt::psleep(kPassMilliseconds);
    delete m_pScheduler;
    m_pScheduler = nullptr;
    return 1;
}

void SchedulerThread::execute() {
    CHousekeeping& core = *m_pCore;
    core.StartAsyncReaders();
    const bool throttling = core.Config() != 0;

    // Seconds are 32-bit on the appliance; 0 before the first pass.
    int32_t previous = 0;
    while (!get_signaled()) {
        relax(kPassMilliseconds);
        const int32_t now = static_cast<int32_t>(core.Os().Now());
        ox::WatchDispatcherCalls(core, core.Os().NowMs());
        if (previous == 0) {
            // Announces the memory status the plugins start with.
            if (throttling)
                core.Alarm(now);
        } else {
            int64_t change = static_cast<int64_t>(
                std::difftime(static_cast<time_t>(now), static_cast<time_t>(previous)));
            if (change > 1 || change < -1) {
                if (change > INT_MAX)
                    change = INT_MAX;
                else if (change < INT_MIN)
                    change = INT_MIN;
                core.Log(wxString::Format(wxT("system time changed by %d seconds"),
                                          static_cast<int>(change)));
            }
        }
        // Payload memory idle for a second goes back to the system, before
        // the probe reads it.
        if (now != previous)
            core.TrimPayloads();
        // At most once per second of the clock, and at once on the first pass.
        if (throttling && now != previous)
            core.Throttle(core.Os().ResidentBytes() > kLowMemoryBytes, now);
        previous = now;
    }
}
