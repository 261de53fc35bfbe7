// Plugin shutdown: dvrcore::CleanupPlugins and dvrcore::UnloadPlugins, steps
// of Stop after the scheduler and the dispatcher have ended; main thread.
#include "host/shutdown.h"

#include "host/dvrcore.h"
#include "host/library.h"
#include "host/parms.h"
#include "threads/threadcount.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>
#include <wx/log.h>

namespace {

// How long plugins' threads get to end after their Unload has returned.
constexpr int kThreadWaitMs = 5000;

using Clock = std::chrono::steady_clock;

// What is left of the wait, which starts at the first call.
int Remaining(std::optional<Clock::time_point>& deadline) {
    const Clock::time_point now = Clock::now();
    if (!deadline)
        deadline = now + std::chrono::milliseconds(kThreadWaitMs);
    if (*deadline <= now)
        return 0;
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count());
}

struct CPendingLibrary {
    wxDynamicLibrary* library;
    std::shared_ptr<CThreadCount> threads;
    std::string fileName;
};

} // namespace

bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b) {
    return a.loadOut.masks[5] > b.loadOut.masks[5];
}

bool dvrcore::CleanupPlugins() {
    {
        CMutexLock lock(m_PluginsMutex);
        std::sort(m_Plugins.begin(), m_Plugins.end(), compare_watchdogServices);
    }
    for (size_t i = 0; i < m_Plugins.size(); ++i) {
        PluginEntryFn close = nullptr;
        {
            CMutexLock lock(m_PluginsMutex);
            PLUGININFO& plugin = m_Plugins[i];
            if (!plugin.library)
                continue;
            StopAsyncReader(plugin);
            StopAsyncWriter(plugin);
            // Still inside a call of the dispatcher's: left alone.
            if (plugin.library != m_pStuckLibrary)
                close = plugin.close;
        }
        if (!close)
            continue;
        _CloseParmsIn in = ox::MakeParms<_CloseParmsIn>();
        _CloseParmsOut out = ox::MakeParms<_CloseParmsOut>();
        close(&in, &out);
    }
    return true;
}

bool dvrcore::UnloadPlugins() {
    // One wait for every plugin's threads, from the first look at them, so
    // several stuck plugins hold the stop for one wait, not one each.
    std::optional<Clock::time_point> deadline;
    std::vector<CPendingLibrary> pending;
    for (size_t i = 0; i < m_Plugins.size(); ++i) {
        PluginEntryFn unload = nullptr;
        wxDynamicLibrary* library = nullptr;
        std::shared_ptr<CThreadCount> threads;
        std::string fileName;
        {
            // Once the record has no library, request routing passes it by,
            // so no thread is started in it after the wait below.
            CMutexLock lock(m_PluginsMutex);
            PLUGININFO& plugin = m_Plugins[i];
            if (!plugin.library)
                continue;
            if (plugin.workerThread)
                DeleteWorkerThread(plugin);
            unload = plugin.unload;
            library = plugin.library;
            plugin.library = nullptr;
            threads = plugin.threads;
            fileName = plugin.fileName;
        }
        if (library == m_pStuckLibrary) {
            // The dispatcher is still inside it; the stop has said so.
            ox::AbandonLibrary(library);
            continue;
        }
        if (unload) {
            _UnloadParmsIn in = ox::MakeParms<_UnloadParmsIn>();
            _UnloadParmsOut out = ox::MakeParms<_UnloadParmsOut>();
            unload(&in, &out);
        }
        // Never unmap code that a thread the core started may still run.
        if (!threads || threads->WaitIdle(Remaining(deadline))) {
            ox::CloseLibrary(library, fileName);
        } else {
            pending.push_back({library, std::move(threads), std::move(fileName)});
        }
    }
    // Whose threads outlasted the wait: a last look once the others are
    // unloaded, then they stay mapped.
    for (CPendingLibrary& p : pending) {
        if (p.threads->WaitIdle(Remaining(deadline))) {
            ox::CloseLibrary(p.library, p.fileName);
        } else {
            wxLogWarning("plugin %s still runs threads after Unload; its library stays loaded",
                         wxString(p.fileName.c_str(), *wxConvFileName));
            ox::AbandonLibrary(p.library);
        }
    }
    CMutexLock lock(m_PluginsMutex);
    m_Plugins.clear();
    return true;
}
