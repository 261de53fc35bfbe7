// dvrcore: the one core object. Owns the plugin list, the event queue and
// its trigger, the payload reference counter, the read registry, the stream
// table, the throttling state and the dispatcher and scheduler threads.
// Constructed, started, stopped and destroyed on the main thread; the bus
// operations are called from any thread (see each group below).
#pragma once

#include "bus/eventqueue.h"
#include "bus/refcounter.h"
#include "host/plugininfo.h"
#include "housekeeping/os.h"
#include "plugin-api/vudezova-plugin.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

class TiXmlDocument;
class EventHandlerThread;
class SchedulerThread;
struct CStoredProvider;
namespace pt {
class trigger;
}

class dvrcore {
public:
    explicit dvrcore(const wxFileName& fileName);
    ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // Lifecycle, main thread only.
    bool Start();
    void Stop();

    // Start and Stop steps (host/, bus/, housekeeping/).
    bool LoadPlugins();
    bool InitPlugins();
    bool InitEventHandler();
    int InitScheduler();
    int CleanupScheduler();
    bool CleanupEventHandler();
    bool CleanupPlugins();
    bool UnloadPlugins();

    // Posting, any thread (bus/posting.cpp).
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    // Dispatcher thread only (bus/dispatcher.cpp).
    void ProcessEvents();
    // Wakes the readers parked on a buffer that has no holder left and frees
    // it; any thread (bus/dispatcher.cpp).
    void RetirePayload(char* payload);
    // Picks m_CoreHolder for the plugins now listed; InitEventHandler calls
    // it, and so do tests that drive ProcessEvents themselves.
    void ChooseCoreHolder();

    // Read registry, any thread (bus/readregistry.cpp).
    void ReadThread(unsigned long replyKey, unsigned long thread, bool add);
    // Reply admission for the calling thread: EVR_OK (after waiting for the
    // reader's previous payload and parking this one) or EVR_REFUSED.
    int AdmitReply(uint32_t replyKey, char* payload);
    void BlockReplyKey(uint32_t replyKey);
    void UnblockReplyKey(uint32_t replyKey);
    void WakeReaders(char* payload);
    // For Stop, once nothing retires payloads: lets every reader waiting for
    // a parked payload go on, and later payload replies no longer wait.
    void ReleaseAllReaders();

    // Live stream admission, any thread (bus/streams.cpp): EVR_OK or 3, 4, 5.
    int AdmitLiveFrame(uint32_t sourceId, uint8_t keyFrame);
    void RemoveStream(uint32_t sourceId);

    // Core broadcasts, any thread (bus/broadcast.cpp).
    void BroadcastXML(const TiXmlDocument& document, unsigned long eventClass);
    int Log(const wxString& text);

    // Plugin threads (threads/pluginthread.cpp).
    int ProvideWorkerThread(PLUGININFO& plugin);
    int DeleteWorkerThread(PLUGININFO& plugin);
    int StartAsyncReader(PLUGININFO& plugin);
    int StopAsyncReader(PLUGININFO& plugin);
    int StartAsyncWriter(PLUGININFO& plugin);
    int StopAsyncWriter(PLUGININFO& plugin);

    // Housekeeping, scheduler thread (housekeeping/).
    int Config();
    void Config(bool throttling);
    void Alarm(long now);
    void Throttle(bool low, long now);

    // The seam to the OS (clock, memory probe, payload allocator, thread
    // start); the real one by default. Replaced before Start, while no
    // payload is live, and kept until the core is destroyed. Not owned.
    void SetOsServices(COsServices* os) { m_pOs = os; }
    COsServices& Os() const { return *m_pOs; }

    // Members. Locking: see beside each.
    std::mutex m_QueueMutex;             // guards m_Events
    // Set in Start, cleared in Stop. The object itself lives until the
    // destructor, so a late poster never posts a destroyed trigger.
    std::atomic<pt::trigger*> m_pTrigger;
    std::vector<PLUGININFO> m_Plugins;   // see m_PluginsMutex
    std::vector<std::string> m_FailedPlugins; // main thread only
    EventHandlerThread* m_pEventHandler; // main thread only
    SchedulerThread* m_pScheduler;       // main thread only
    CEventQueue m_Events;                // guarded by m_QueueMutex
    // Events the dispatcher's last drain still delivers once a stop began;
    // SIZE_MAX while none did. Guarded by m_QueueMutex.
    size_t m_LastDrainLeft = SIZE_MAX;
    CReferenceCounter m_References;      // has its own mutex
    // The holder of the dispatcher's own payload reference: the core's ID,
    // unless a plugin claims that ID, then the next value no plugin has.
    // Chosen when the dispatcher starts, before it hands anything out; a release
    // naming it is ignored, since only the dispatcher gives it back.
    std::atomic<unsigned long> m_CoreHolder{PLUGIN_ID_CORE};
    std::mutex m_StreamMutex;            // guards m_Streams
    std::map<uint32_t, uint32_t> m_Streams;          // guarded by m_StreamMutex
    std::mutex m_ReadMutex;              // guards m_BlockedKeys, m_Readers
    std::set<uint32_t> m_BlockedKeys;                // guarded by m_ReadMutex
    std::map<unsigned long, CStoredProvider*> m_Readers; // guarded by m_ReadMutex
    // Set by ReleaseAllReaders: payload-carrying replies no longer wait.
    bool m_bReadersReleased = false;                 // guarded by m_ReadMutex
    wxFileName m_FileName;
    std::atomic<bool> m_bThrottling;     // written by the scheduler only
    int32_t m_LastLowMemory;             // scheduler thread only

    // m_Plugins is read without a lock by dispatch and the scheduler, which
    // run only while it is unchanged. Request routing can also run while
    // loading fills it or stopping reorders it, so it takes this mutex;
    // writers take it around every change. Never held during a plugin call.
    std::mutex m_PluginsMutex;
    // Set when closing begins: no request thread is started after it.
    std::atomic<bool> m_bClosing{false};

private:
    COsServices* m_pOs;
    pt::trigger* m_pRetiredTrigger = nullptr; // main thread only
};

// The core that FlatPluginEvent forwards to; set by the constructor.
extern dvrcore* g_pDVRCore;
