// Kept payloads and the thread that processes them: Push on the dispatcher
// thread, Run on the queue's own, Stop on the main thread.
#include "keptqueue.h"

#include <cstring>

namespace ox::media {

CKeptQueue::CKeptQueue(PluginEventFn post, uint32_t holderId, uint64_t maxBytes, Handler handler)
    : m_Post(post), m_HolderId(holderId), m_MaxBytes(maxBytes), m_Handler(std::move(handler)) {}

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
    }
    m_Wake.NotifyOne();
    return true;
}

void CKeptQueue::Run() {
    for (;;) {
        KeptEvent k;
        {
            CMutexLock lock(m_Mutex);
            while (!m_bStop && m_Queue.empty())
                m_Wake.Wait(m_Mutex);
            if (m_Queue.empty())
                return; // stopped and drained
            k = m_Queue.front();
            m_Queue.pop_front();
        }
        m_Handler(k);
        {
            CMutexLock lock(m_Mutex);
            m_Bytes -= k.length;
        }
        if (k.data)
            vdz_post_event(m_Post, m_HolderId, EVT_RELEASE, 0, k.data, 0);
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
