// CStoredProvider: one registered Read thread's pacing state. Entries of
// CEventBus::m_Readers, created and destroyed by their own thread through
// CEventBus::ReadThread; guarded by CEventBus::m_ReadMutex but for the
// semaphore, which is waited on with no lock held.
#pragma once

#include "threads/pt.h"

struct CStoredProvider {
    pt::semaphore semaphore{1}; // one unit per reply payload that may be queued
    char* parked = nullptr;     // the reply payload in flight, or null
};
