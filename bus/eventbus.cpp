// CEventBus construction and destruction (main thread), and the discard of
// what is queued (main thread, while no dispatcher runs).
#include "bus/eventbus.h"

#include "bus/coregate.h"
#include "bus/parms.h"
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

CEventBus::CDiscarded CEventBus::DiscardQueued() {
    CDiscarded discarded;
    CMutexLock lock(m_QueueMutex);
    for (; !m_Events.empty(); ++discarded.events) {
        CPayloadBlock* block = m_Events.pop_front();
        if (ox::IsLiveVideo(block->event))
            ++discarded.liveVideo;
        m_Payloads.Give(block);
    }
    return discarded;
}
