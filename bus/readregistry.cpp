// The synchronous read registry: which threads are inside a Read call for a
// request, the pacing of their payload-carrying replies, and the blocked
// reply keys. Registration runs on the Read threads, admission on the
// replying thread, block and unblock on any posting thread, the wake where
// a payload is retired (dispatcher or a release), the final release in Stop.
#include "bus/readregistry.h"
#include "bus/eventbus.h"
#include "threads/spin.h"

namespace {

// How long a reply looks for its reader's last payload to be retired
// before it sleeps.
constexpr uint64_t kReplySpinNs = 20000;

} // namespace

void CEventBus::ReadThread(unsigned long replyKey, unsigned long thread, bool add) {
    if (replyKey == 0)
        return;
    CMutexLock lock(m_ReadMutex);
    auto it = m_Readers.find(thread);
    if (add) {
        if (it == m_Readers.end())
            m_Readers.emplace(thread, new CStoredProvider);
    } else if (it != m_Readers.end()) {
        // A buffer still parked here belongs to the queue or its holders.
        delete it->second;
        m_Readers.erase(it);
    }
}

int CEventBus::AdmitReply(uint32_t replyKey, char* payload) {
    CStoredProvider* reader = nullptr;
    {
        CMutexLock lock(m_ReadMutex);
        if (m_BlockedKeys.count(replyKey) != 0)
            return EVR_REFUSED;
        for (auto& entry : m_Readers) {
            if (pt::pthrequal(entry.first)) {
                reader = entry.second;
                break;
            }
        }
        if (reader == nullptr)
            return EVR_REFUSED;
        // Once released, nothing retires payloads any more: do not wait.
        if (payload == nullptr || m_bReadersReleased)
            return EVR_OK;
    }
    // Only this thread removes its entry, so it outlives the wait. The
    // previous payload is often retired within a wake's cost: look first.
    if (!pt::SpinFor([reader] { return reader->semaphore.trywait(); }, kReplySpinNs))
        reader->semaphore.wait();
    CMutexLock lock(m_ReadMutex);
    reader->parked = payload;
    return EVR_OK;
}

void CEventBus::BlockReplyKey(uint32_t replyKey) {
    CMutexLock lock(m_ReadMutex);
    m_BlockedKeys.insert(replyKey);
}

void CEventBus::UnblockReplyKey(uint32_t replyKey) {
    CMutexLock lock(m_ReadMutex);
    m_BlockedKeys.erase(replyKey);
}

void CEventBus::WakeReaders(char* payload) {
    if (payload == nullptr)
        return;
    CMutexLock lock(m_ReadMutex);
    for (auto& entry : m_Readers) {
        if (entry.second->parked == payload) {
            entry.second->parked = nullptr;
            entry.second->semaphore.post();
        }
    }
}

void CEventBus::ReleaseAllReaders() {
    CMutexLock lock(m_ReadMutex);
    if (m_bReadersReleased)
        return;
    m_bReadersReleased = true;
    // Each thread has at most one wait under way, begun before the flag was
    // set; one unit per entry lets it through. The parked payloads stay in
    // the queue, which Stop frees.
    for (auto& entry : m_Readers) {
        entry.second->parked = nullptr;
        entry.second->semaphore.post();
    }
}
