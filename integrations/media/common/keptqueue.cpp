// Kept payloads and the thread that processes them: Push on the dispatcher
// thread, Run on the queue's own, Stop on the main thread.
#include "keptqueue.h"

#include <chrono>
#include <cstring>

namespace ox::media {

CKeptQueue::CKeptQueue(PluginEventFn post, uint32_t holderId, uint64_t maxBytes, Handler handler,
                       int64_t batchMs)
    : m_Post(post), m_HolderId(holderId), m_MaxBytes(maxBytes), m_Handler(std::move(handler)),
      m_BatchMs(batchMs) {}

CKeptQueue::~CKeptQueue() { Stop(); }

bool CKeptQueue::Start() {
    CMutexLock lock(m_Mutex);
    if (m_bRunning)
        return true;
    try {
        m_Thread = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    m_bRunning = true;
    return true;
}

bool CKeptQueue::Push(const _EventFields& e) {
    {
        CMutexLock lock(m_Mutex);
        if (!m_bRunning || m_bStop)
            return false;
        if (e.length > 0 && m_Bytes + e.length > m_MaxBytes) {
            ++m_Dropped;
            m_Gap[e.sourceId] = true;
            return false;
        }
        KeptEvent k;
        k.sourceId = e.sourceId;
        k.replyKey = e.replyKey;
        k.classes = e.classes;
        k.type = e.type;
        std::memcpy(&k.detail, &e.detail, sizeof k.detail);
        k.data = e.length > 0 ? e.data : nullptr;
        k.length = k.data ? e.length : 0;
        auto gap = m_Gap.find(e.sourceId);
        if (gap != m_Gap.end()) {
            k.gap = true;
            m_Gap.erase(gap);
        }
        m_Bytes += k.length;
        m_Queue.push_back(k);
        // Only a thread waiting for work needs the wake; one batching wakes
        // by itself, unless half the room is taken.
        if (!m_bIdle && m_Bytes <= m_MaxBytes / 2)
            return true;
        m_bIdle = false;
    }
    m_Wake.NotifyOne();
    return true;
}

void CKeptQueue::Run() {
    std::deque<KeptEvent> batch;
    bool bGathered = false; // this batch has waited its time already
    for (;;) {
        {
            CMutexLock lock(m_Mutex);
            while (!m_bStop && m_Queue.empty()) {
                m_bIdle = true;
                m_Wake.Wait(m_Mutex);
                bGathered = false;
            }
            m_bIdle = false;
            // Events come together from many cameras: waiting a moment for
            // the others costs one wake for all of them.
            if (m_BatchMs > 0 && !bGathered && !m_bStop) {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(m_BatchMs);
                while (!m_bStop && m_Bytes <= m_MaxBytes / 2 && m_Wake.WaitUntil(m_Mutex, until)) {
                }
            }
            if (m_Queue.empty())
                return; // stopped and drained
            batch.swap(m_Queue);
        }
        // Each payload goes back once written; the bytes, for the whole batch.
        uint64_t done = 0;
        for (KeptEvent& k : batch) {
            m_Handler(k);
            done += k.length;
            if (k.data && !k.held)
                vdz_post_event(m_Post, m_HolderId, EVT_RELEASE, 0, k.data, 0);
        }
        batch.clear();
        CMutexLock lock(m_Mutex);
        m_Bytes -= done;
        // What came while this batch was written has waited already.
        bGathered = !m_Queue.empty();
    }
}

void CKeptQueue::Stop() {
    {
        CMutexLock lock(m_Mutex);
        if (!m_bRunning)
            return;
        m_bStop = true;
    }
    m_Wake.NotifyAll();
    // Joined without the mutex, which Run needs to finish.
    if (m_Thread.joinable())
        m_Thread.join();
    CMutexLock lock(m_Mutex);
    m_bRunning = false;
}

uint64_t CKeptQueue::Bytes() const {
    CMutexLock lock(m_Mutex);
    return m_Bytes;
}

uint64_t CKeptQueue::Dropped() const {
    CMutexLock lock(m_Mutex);
    return m_Dropped;
}

} // namespace ox::media
