// CEventBus: the event bus of the core. Owns the plugin table the bus
// routes over, the event queue and its trigger, the payload memory and its
// references, the read registry, the stream table and the dispatcher and
// plugin threads; and the seam to the OS it runs on. Built and destroyed
// with the core on the main thread; the bus operations are called from any
// thread (see each group below). Knows nothing of loading, housekeeping or
// the process: those are layered over it (housekeeping/, host/).
#pragma once

#include "bus/eventqueue.h"
#include "bus/payloadpool.h"
#include "bus/plugininfo.h"
#include "bus/refcounter.h"
#include "os/os.h"
#include "plugin-api/vudezova-plugin.h"
#include "threads/mutexlock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <wx/string.h>

class TiXmlDocument;
class CCallWatch;
class EventHandlerThread;
struct CStoredProvider;
namespace pt {
class trigger;
}

// Plugin threads' stacks: see m_PluginStackKiB, and the range a setting
// may choose from.
constexpr size_t kDefaultPluginStackKiB = 256;
constexpr size_t kMinPluginStackKiB = 64;
constexpr size_t kMaxPluginStackKiB = 16384;

class CEventBus {
public:
    // Opens the gate (bus/coregate.h); starts nothing.
    CEventBus();
    // Closes the gate unless the core did, then frees what is still queued
    // or parked.
    ~CEventBus();
    CEventBus(const CEventBus&) = delete;
    CEventBus& operator=(const CEventBus&) = delete;

    // Posting, any thread (bus/posting.cpp).
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    // Dispatcher thread only (bus/dispatcher.cpp). DrainEvents is false
    // when the stop gave up on the dispatcher in a plugin call; then it has
    // touched nothing of the core since. ProcessEvents drains unwatched, for
    // tests.
    void ProcessEvents();
    bool DrainEvents(CCallWatch& watch);
    // Starts the dispatcher; main thread, at Start (bus/dispatcher.cpp).
    bool InitEventHandler();
    // Wakes the readers parked on a buffer that has no holder left and frees
    // it; any thread (bus/dispatcher.cpp).
    void RetirePayload(char* payload);
    // Gives back every queued record and its payload copy, undelivered;
    // for Stop and tests, while the dispatcher does not run. Takes
    // m_QueueMutex. Says how many, and how many of them were live video
    // frames, which their sources counted as admitted.
    struct CDiscarded {
        unsigned long events = 0;
        unsigned long liveVideo = 0;
    };
    CDiscarded DiscardQueued();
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
    // The bytes as they are, such as a file name that is not valid UTF-8.
    int Log(const char* bytes, size_t length);

    // Plugin threads (bus/pluginthread.cpp).
    int ProvideWorkerThread(PLUGININFO& plugin);
    int DeleteWorkerThread(PLUGININFO& plugin);
    int StartAsyncReader(PLUGININFO& plugin);
    int StopAsyncReader(PLUGININFO& plugin);
    int StartAsyncWriter(PLUGININFO& plugin);
    int StopAsyncWriter(PLUGININFO& plugin);
    // The asynchronous reader of every loaded plugin that wants one, in
    // list order; the scheduler's first step, while the list does not
    // change.
    void StartAsyncReaders();
    // Payload memory idle for a second goes back to the system; the
    // scheduler, once a second.
    void TrimPayloads() { m_Payloads.Trim(); }

    // The seam to the OS (clock, memory probe, payload allocator, thread
    // start); the real one by default. Replaced before Start, while no
    // payload is live, and kept until the core is destroyed. Not owned.
    void SetOsServices(COsServices* os) {
        m_pOs = os;
        m_Payloads.SetOs(os);
    }
    COsServices& Os() const { return *m_pOs; }

    // The gate's generation of this core (bus/coregate.h), for the threads
    // it starts; set by the constructor.
    uint64_t Generation() const { return m_Generation; }
    // What the dispatcher and the plugin threads read of the bus (each
    // member's rules below hold for them).
    pt::trigger* Trigger() const { return m_pTrigger.load(); }
    CPostedEvents& Posted() { return m_Posted; }
    const std::vector<PLUGININFO>& Plugins() const { return m_Plugins; }
    CReferenceCounter& References() { return m_References; }
    unsigned long CoreHolder() const { return m_CoreHolder.load(); }
    size_t PluginStackKiB() const { return m_PluginStackKiB.load(); }
    EventHandlerThread* EventHandler() const { return m_pEventHandler; }
    // Before Start (the settings, and tests).
    void SetPluginStackKiB(size_t kib) { m_PluginStackKiB = kib; }
    // Set when closing begins (the stop, and tests).
    void SetClosing(bool closing) { m_bClosing = closing; }
    // True once a stop has set the bound of the dispatcher's last drain.
    bool LastDrainBounded() {
        CMutexLock lock(m_QueueMutex);
        return m_LastDrainLeft != SIZE_MAX;
    }

protected:
    // The core (host/dvrcore.h) publishes the written names among these.
    // Each mutex stands just above what it guards. None is held
    // across a plugin call or a semaphore wait, and none is taken while
    // another of these is held. They nest only with locks of other objects:
    // m_PluginsMutex is held while a request thread starts (its plugin's
    // CThreadCount, the payload allocator, thread creation), m_ReadMutex
    // while a reader's semaphore is posted, m_QueueMutex while Stop frees
    // what is still queued (the payload allocator).

    // Posts land here without a lock; the consumer side of m_Events
    // collects them, oldest first.
    CPostedEvents m_Posted;
    CMutex m_QueueMutex;
    CEventQueue m_Events GUARDED_BY(m_QueueMutex){m_Posted};
    // Events the dispatcher's last drain still delivers once a stop began;
    // SIZE_MAX while none did.
    size_t m_LastDrainLeft GUARDED_BY(m_QueueMutex) = SIZE_MAX;

    // Set in Start, cleared in Stop. The object itself lives until the
    // destructor, so a late poster never posts a destroyed trigger.
    std::atomic<pt::trigger*> m_pTrigger{nullptr};

    // Taken by writers around every change of m_Plugins, and by request
    // routing, which can run while loading fills the list or stopping
    // reorders it. Never held during a plugin call.
    CMutex m_PluginsMutex;
    // Not GUARDED_BY: dispatch and the scheduler read it without the lock,
    // since they run only while it is unchanged; so do tests.
    std::vector<PLUGININFO> m_Plugins;
    // Set when closing begins: no request thread is started after it.
    std::atomic<bool> m_bClosing{false};

    // Main thread only; the scheduler, which runs only while it is set,
    // reads its call watch.
    EventHandlerThread* m_pEventHandler = nullptr;
    CPayloadPool m_Payloads;        // lock-free; records and payload copies
    CReferenceCounter m_References; // has its own mutex, a leaf
    // The holder of the dispatcher's own payload reference: the core's ID,
    // unless a plugin claims that ID, then the next value no plugin has.
    // Chosen when the dispatcher starts, before it hands anything out; a release
    // naming it is ignored, since only the dispatcher gives it back.
    std::atomic<unsigned long> m_CoreHolder{PLUGIN_ID_CORE};

    CMutex m_StreamMutex;
    std::map<uint32_t, uint32_t> m_Streams GUARDED_BY(m_StreamMutex);
    // Live streams are refused while set; written by the scheduler only
    // (housekeeping/throttle.cpp).
    std::atomic<bool> m_bThrottling{false};

    CMutex m_ReadMutex;
    std::set<uint32_t> m_BlockedKeys GUARDED_BY(m_ReadMutex);
    // Each entry's parked pointer is guarded by m_ReadMutex too; its
    // semaphore is waited on with no lock held.
    std::map<unsigned long, CStoredProvider*> m_Readers GUARDED_BY(m_ReadMutex);
    // Set by ReleaseAllReaders: payload-carrying replies no longer wait.
    bool m_bReadersReleased GUARDED_BY(m_ReadMutex) = false;

    // The stack of every thread the core starts for a plugin, in KiB:
    // "ThreadStack" of core.xml, read when Start begins.
    std::atomic<size_t> m_PluginStackKiB{kDefaultPluginStackKiB};

    // This core's generation at the gate (bus/coregate.h); set by the
    // constructor, then read only.
    uint64_t m_Generation = 0;

    // A stopped core's trigger, kept for late posters; main thread only.
    pt::trigger* m_pRetiredTrigger = nullptr;

private:
    // Posting's steps (bus/posting.cpp): a post copied, admitted and queued
    // (EVR_OK or the refusal code); a request's Read threads; the wake of
    // a dispatcher that said it will sleep.
    int QueueEvent(const _EventParmsIn& posted);
    void StartRequest(const _EventParmsIn& request);
    void WakeDispatcher();

    COsServices* m_pOs;
};
