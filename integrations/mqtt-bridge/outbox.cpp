// The bridge's outbox.
#include "outbox.h"

namespace ox::integ {

// Keeps state and events apart under one lock: a map of last values with a set of due topics, and
// a queue. A topic set twice before Take goes out once, with the newer value.
void COutbox::SetState(const std::string& topic, const std::string& payload) {
    CMutexLock lock(m_Mutex);
    m_State[topic] = payload;
    m_Due.insert(topic);
}

void COutbox::Push(const std::string& topic, const std::string& payload, int qos) {
    CMutexLock lock(m_Mutex);
    if (m_Queue.size() >= m_Capacity) {
        // With a capacity of 2 and a, b queued, pushing c leaves b, c.
        m_Queue.pop_front();
        ++m_Dropped;
    }
    m_Queue.push_back(OutMessage{topic, payload, false, qos});
}

void COutbox::MarkAllStateDue() {
    CMutexLock lock(m_Mutex);
    for (const auto& [topic, payload] : m_State)
        m_Due.insert(topic);
}

std::vector<OutMessage> COutbox::Take() {
    CMutexLock lock(m_Mutex);
    std::vector<OutMessage> out;
    for (const std::string& topic : m_Due)
        out.push_back(OutMessage{topic, m_State[topic], true, 1});
    // Only the marks go; the values stay in m_State for MarkAllStateDue.
    m_Due.clear();
    for (OutMessage& m : m_Queue)
        out.push_back(std::move(m));
    m_Queue.clear();
    return out;
}

uint64_t COutbox::Dropped() const {
    CMutexLock lock(m_Mutex);
    return m_Dropped;
}

} // namespace ox::integ
