// COutbox: what the bridge has still to publish. Retained state is kept per
// topic (only the latest value matters and all of it is sent again after a
// reconnection); events wait in a bounded queue whose overflow drops the
// oldest and is counted. Filled on the dispatcher thread, emptied on the
// bridge thread; every member but the constant capacity is guarded by m_Mutex.
#pragma once

#include "vudezova-mutex.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ox::integ {

struct OutMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 0;
};

class COutbox {
public:
    explicit COutbox(size_t capacity) : m_Capacity(capacity ? capacity : 1) {}
    // Retained state: replaces the topic's last value.
    void SetState(const std::string& topic, const std::string& payload);
    // An event; when the queue is full the oldest event is dropped.
    void Push(const std::string& topic, const std::string& payload, int qos);
    // After a (re)connection every state topic is due again.
    void MarkAllStateDue();
    // State that is due (retained), then queued events, in order.
    std::vector<OutMessage> Take();
    uint64_t Dropped() const;

private:
    mutable CMutex m_Mutex;
    const size_t m_Capacity;
    std::map<std::string, std::string> m_State GUARDED_BY(m_Mutex);
    std::set<std::string> m_Due GUARDED_BY(m_Mutex);
    std::deque<OutMessage> m_Queue GUARDED_BY(m_Mutex);
    uint64_t m_Dropped GUARDED_BY(m_Mutex) = 0;
};

} // namespace ox::integ
