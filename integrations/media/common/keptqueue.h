// Events whose payloads a plugin keeps (Write on the dispatcher thread sets
// keep) and hands to a thread of its own, which processes them in order and
// then gives each payload back with EVT_RELEASE. A byte limit keeps a slow
// disk from holding the bus's memory: past it an event is not kept, and
// the next one of the same source that is carries `gap`. With a batch time
// the thread wakes at most that often while events keep coming, and takes
// all of them at once, instead of waking for each.
#pragma once

#include "vudezova-mutex.h"
#include "vudezova-plugin.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>

namespace ox::media {

struct KeptEvent {
    uint32_t sourceId = 0, replyKey = 0, classes = 0, type = 0;
    union _EventDetail detail;
    void* data = nullptr;
    uint32_t length = 0;
    bool gap = false;  // events of this source were dropped just before
    bool held = false; // set by the handler: it gives the payload back itself
};

class CKeptQueue {
public:
    using Handler = std::function<void(KeptEvent&)>;
    // holderId: the plugin's ID, under which it keeps and releases. batchMs:
    // how long an event may wait for others to come with it (0: none).
    CKeptQueue(PluginEventFn post, uint32_t holderId, uint64_t maxBytes, Handler handler,
               int64_t batchMs = 0);
    ~CKeptQueue();
    bool Start();
    // Dispatcher thread. True: queued, set keep. False: not kept (stopped,
    // or over the limit, which counts as dropped).
    bool Push(const _EventFields& event);
    // Processes what is queued, ends the thread. Any thread but its own.
    void Stop();
    uint64_t Dropped() const;
    uint64_t Bytes() const; // kept and not yet given back

private:
    void Run();

    PluginEventFn m_Post;
    uint32_t m_HolderId;
    uint64_t m_MaxBytes;
    Handler m_Handler;
    int64_t m_BatchMs;
    std::thread m_Thread;

    mutable CMutex m_Mutex;
    CCondVar m_Wake; // with m_Mutex: queued, or stopping
    std::deque<KeptEvent> m_Queue GUARDED_BY(m_Mutex);
    std::map<uint32_t, bool> m_Gap GUARDED_BY(m_Mutex); // sources with a dropped event pending
    uint64_t m_Bytes GUARDED_BY(m_Mutex) = 0;
    uint64_t m_Dropped GUARDED_BY(m_Mutex) = 0;
    bool m_bStop GUARDED_BY(m_Mutex) = false;
    bool m_bRunning GUARDED_BY(m_Mutex) = false;
    bool m_bIdle GUARDED_BY(m_Mutex) = false; // the thread waits for the next event
};

} // namespace ox::media
