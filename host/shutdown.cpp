// The stop's steps after the scheduler has ended, main thread:
// dvrcore::CleanupEventHandler (the last drain, and the abandonment of a
// dispatcher that stays in a plugin call), CleanupPlugins and UnloadPlugins
// (the libraries kept loaded under a stuck call or threads that outlast
// the wait).
#include "host/shutdown.h"

#include "bus/dispatcher.h"
#include "bus/parms.h"
#include "host/dvrcore.h"
#include "host/library.h"
#include "os/os.h"
#include "threads/threadcount.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <wx/log.h>

namespace {

// The dispatchers a stop gave up on, each still inside a plugin call: their
// objects are theirs now, and stay reachable from here.
EventHandlerThread* g_pAbandoned = nullptr; // main thread only

struct CPendingLibrary {
    wxDynamicLibrary* library;
    std::shared_ptr<CThreadCount> threads;
    std::string fileName;
};

} // namespace

int CStopDeadline::RemainingMs() {
    const int64_t now = m_Os.NowMs();
    if (!m_DeadlineMs)
        m_DeadlineMs = now + kStopWaitMs;
    if (*m_DeadlineMs <= now)
        return 0;
    // A clock set back by a test never lengthens the wait.
    return static_cast<int>(std::min<int64_t>(*m_DeadlineMs - now, kStopWaitMs));
}

bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b) {
    return a.loadOut.masks[5] > b.loadOut.masks[5];
}

bool dvrcore::CleanupEventHandler() {
    // Dispatchers given up on before that have since ended are joined.
    for (EventHandlerThread** p = &g_pAbandoned; *p != nullptr;) {
        EventHandlerThread* handler = *p;
        if (handler->get_finished()) {
            *p = handler->NextAbandoned();
            delete handler;
        } else {
            p = &handler->NextAbandoned();
        }
    }
    if (m_pEventHandler == nullptr)
        return true;
    {
        // The last drain delivers what is queued now and what is posted
        // while it runs, such as a plugin's last report, but at most
        // kLastDrainMore events more: plugins that keep posting could
        // otherwise hold it, and the stop, for ever.
        CMutexLock lock(m_QueueMutex);
        m_LastDrainLeft = m_Events.size() + kLastDrainMore;
    }
    m_pEventHandler->signal();
    // Wakes a waiting dispatcher for its last drain.
    if (pt::trigger* trigger = m_pTrigger.load())
        trigger->post();
    // A plugin call that does not return would hold the stop: after the
    // bound the dispatcher is left inside it.
    CStopDeadline deadline(Os());
    deadline.Begin();
    bool abandoned = false;
    while (!m_pEventHandler->get_finished()) {
        if (deadline.Passed() && AbandonEventHandler()) {
            abandoned = true;
            break;
        }
        pt::psleep(100);
    }
    if (abandoned) {
        m_pEventHandler->NextAbandoned() = g_pAbandoned;
        g_pAbandoned = m_pEventHandler;
    } else {
        delete m_pEventHandler;
    }
    m_pEventHandler = nullptr;
    // Beyond the bound, or behind a call that did not return: freed here,
    // undelivered, and counted.
    unsigned long left = 0;
    {
        CMutexLock lock(m_QueueMutex);
        if (abandoned || m_LastDrainLeft == 0)
            for (; !m_Events.empty(); ++left)
                m_Payloads.Give(m_Events.pop_front());
    }
    if (left != 0)
        wxLogWarning("stop: %lu queued events were freed undelivered", left);
    return true;
}

bool dvrcore::AbandonEventHandler() {
    CCallWatch& watch = m_pEventHandler->Watch();
    const uint32_t seq = watch.Seq();
    // Read before the answer: once abandoned, the dispatcher may leave the
    // call. Abandon confirms that this was the call seq counted.
    const uint32_t what = watch.WhatNow();
    if (!watch.Abandon(seq))
        return false;
    const size_t index = CCallWatch::IndexOf(what);
    if (index < m_Plugins.size()) {
        const PLUGININFO& plugin = m_Plugins[index];
        m_pStuckLibrary = plugin.library;
        wxLogWarning("plugin %s ID 0x%08lX did not return from %s within %d ms of the stop; it is "
                     "neither closed nor unloaded, and its library stays loaded",
                     wxString(plugin.fileName.c_str(), *wxConvFileName),
                     static_cast<unsigned long>(plugin.loadOut.id), CCallWatch::EntryName(what),
                     kStopWaitMs);
    }
    return true;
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
    CStopDeadline deadline(Os());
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
        if (!threads || threads->WaitIdle(deadline.RemainingMs())) {
            ox::CloseLibrary(library, fileName);
        } else {
            pending.push_back({library, std::move(threads), std::move(fileName)});
        }
    }
    // Whose threads outlasted the wait: a last look once the others are
    // unloaded, then they stay mapped.
    for (CPendingLibrary& p : pending) {
        if (p.threads->WaitIdle(deadline.RemainingMs())) {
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
