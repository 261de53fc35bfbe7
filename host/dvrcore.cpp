// dvrcore construction, Start and Stop; main thread only.
#include "host/dvrcore.h"

#include "bus/coregate.h"
#include "threads/pt.h"

#include <wx/log.h>

dvrcore* g_pDVRCore = nullptr;

// Starts nothing: in the daemon run this runs before the fork.
dvrcore::dvrcore(const wxFileName& fileName) {
    g_pDVRCore = this;
    m_FileName = fileName;
}

dvrcore::~dvrcore() {
    // Threads a stop abandoned in a plugin may still call in: from here on
    // they are turned away, and none is inside any more.
    ox::CloseCoreGate(this);
    if (g_pDVRCore == this)
        g_pDVRCore = nullptr;
    // What is still queued or parked goes with the bus.
}

bool dvrcore::Start() {
    // A core stopped before starts afresh: requests start threads again and
    // payload replies wait for their reader again.
    m_bClosing = false;
    m_pStuckLibrary = nullptr;
    {
        CMutexLock lock(m_ReadMutex);
        m_bReadersReleased = false;
    }
    ReadPluginSettings();
    m_pTrigger = new pt::trigger(true, false);
    {
        CMutexLock lock(m_PluginsMutex);
        m_Plugins.clear();
    }
    LoadPlugins();
    InitPlugins();
    InitEventHandler();
    InitScheduler();
    return true;
}

void dvrcore::Stop() {
    CleanupScheduler();
    CleanupEventHandler();
    // Nothing retires payloads any more: readers waiting for theirs go on.
    ReleaseAllReaders();
    m_bClosing = true;
    CleanupPlugins();
    UnloadPlugins();
    {
        CMutexLock lock(m_PluginsMutex);
        m_Plugins.clear();
    }
    {
        // Threads a plugin left running may still post, and a source's
        // frames posted after the last drain were admitted: counted here,
        // or they would be counted nowhere.
        const CDiscarded left = DiscardQueued();
        if (left.events != 0)
            wxLogWarning("stop: %lu events posted after the last drain were freed undelivered, "
                         "%lu of them live video",
                         left.events, left.liveVideo);
    }
    if (pt::trigger* trigger = m_pTrigger.exchange(nullptr)) {
        delete m_pRetiredTrigger;
        m_pRetiredTrigger = trigger;
    }
}
