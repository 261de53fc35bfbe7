// CEventBus construction and destruction (main thread), and the discard of
// what is queued (main thread, while no dispatcher runs).
#include "bus/eventbus.h"

#include "bus/coregate.h"
#include "bus/readregistry.h"
#include "threads/pt.h"

CEventBus::CEventBus() : m_pOs(&DefaultOsServices()) {
    m_Payloads.SetOs(m_pOs);
    m_Generation = ox::OpenCoreGate(this);
}

CEventBus::~CEventBus() {
    // Threads a stop abandoned in a plugin may still call in: from here on
    // they are turned away, and none is inside any more.
    ox::CloseCoreGate(this);
    // A thread a plugin left running may have posted after Stop's drain.
    DiscardQueued();
    for (auto& entry : m_Readers)
        delete entry.second;
    delete m_pRetiredTrigger;
}

void CEventBus::DiscardQueued() {
    CMutexLock lock(m_QueueMutex);
    while (!m_Events.empty())
        m_Payloads.Give(m_Events.pop_front());
}
