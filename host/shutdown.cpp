// Plugin shutdown: dvrcore::CleanupPlugins and dvrcore::UnloadPlugins, steps
// of Stop after the scheduler and the dispatcher have ended; main thread.
#include "host/shutdown.h"

#include "host/dvrcore.h"
#include "host/library.h"
#include "host/parms.h"
#include "threads/threadcount.h"

#include <algorithm>
#include <cstring>
#include <wx/log.h>

namespace {

// How long a plugin's threads get to end after its Unload has returned.
constexpr int kThreadWaitMs = 5000;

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
        if (!threads || threads->WaitIdle(kThreadWaitMs)) {
            ox::CloseLibrary(library, fileName);
        } else {
            wxLogWarning("plugin %s still runs threads after Unload; its library stays loaded",
                         wxString(fileName.c_str(), *wxConvFileName));
            ox::AbandonLibrary(library);
        }
    }
    CMutexLock lock(m_PluginsMutex);
    m_Plugins.clear();
    return true;
}
