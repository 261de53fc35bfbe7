// CThreadCount: how many threads the core started are still running in one
// plugin's library. Plugin threads enter and leave it; the main thread waits
// for it to reach zero before a library is closed.
#pragma once

#include "os/clock.h"
#include "threads/mutexlock.h"

#include <cstdint>

class CThreadCount {
public:
    void Enter() {
        CMutexLock lock(m_Mutex);
        ++m_Count;
    }
    void Leave() {
        CMutexLock lock(m_Mutex);
        if (--m_Count == 0)
            m_Idle.NotifyAll();
    }
    // True when no thread is left, waiting at most msecs milliseconds.
    bool WaitIdle(int msecs) {
        const int64_t deadline = ox::MonotonicMs() + msecs;
        CMutexLock lock(m_Mutex);
        while (m_Count != 0) {
            const int64_t left = deadline - ox::MonotonicMs();
            if (left <= 0 || !m_Idle.WaitFor(m_Mutex, left))
                return m_Count == 0;
        }
        return true;
    }
    int Count() {
        CMutexLock lock(m_Mutex);
        return m_Count;
    }

private:
    // A leaf: entered under dvrcore::m_PluginsMutex when a request thread starts.
    CMutex m_Mutex;
    int m_Count GUARDED_BY(m_Mutex) = 0;
    CCondVar m_Idle;
};
