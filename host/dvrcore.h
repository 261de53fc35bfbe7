// dvrcore: the core object, the plugin host over the core's housekeeping
// and event bus (housekeeping/housekeeping.h, bus/eventbus.h). Owns the
// loading, opening, closing and unloading of the plugins and the order of
// Start and Stop. Constructed, started, stopped and destroyed on the main
// thread.
#pragma once

#include "host/shutdown.h"
#include "housekeeping/housekeeping.h"

#include <string>
#include <vector>

#include <wx/filename.h>

class wxDynamicLibrary;

class dvrcore : public CHousekeeping {
public:
    explicit dvrcore(const wxFileName& fileName);
    ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // The bus's state under the core's names.
    using CEventBus::m_BlockedKeys;
    using CEventBus::m_bThrottling;
    using CEventBus::m_Events;
    using CEventBus::m_pEventHandler;
    using CEventBus::m_Plugins;
    using CEventBus::m_PluginsMutex;
    using CEventBus::m_pTrigger;
    using CEventBus::m_QueueMutex;
    using CEventBus::m_Readers;
    using CEventBus::m_ReadMutex;
    using CEventBus::m_References;
    using CEventBus::m_StreamMutex;
    using CEventBus::m_Streams;
    // The housekeeping's state under the core's names.
    using CHousekeeping::m_LastLowMemory;
    using CHousekeeping::m_pScheduler;
    using CHousekeeping::m_SlowCallMs;

    // Lifecycle, main thread only.
    bool Start();
    void Stop();

    // Start and Stop steps (host/; the dispatcher's start in bus/, the
    // scheduler's in housekeeping/).
    bool LoadPlugins();
    bool InitPlugins();
    bool CleanupEventHandler();
    bool CleanupPlugins();
    bool UnloadPlugins();
    // Stop, once its wait for the last drain has run out: true when the
    // dispatcher is in a plugin call and is left there; the plugin is
    // logged and kept in m_pStuckLibrary (host/shutdown.cpp).
    bool AbandonEventHandler();

    // Members.
    std::vector<std::string> m_FailedPlugins; // main thread only
    wxFileName m_FileName;                    // set before Start, then read only

private:
    // The library of the plugin the stop left the dispatcher in: neither
    // closed nor unloaded. Main thread only; cleared by Start.
    wxDynamicLibrary* m_pStuckLibrary = nullptr;
};

// The core that FlatPluginEvent forwards to; set by the constructor.
extern dvrcore* g_pDVRCore;
