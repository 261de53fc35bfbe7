// CThreadCount: how many threads the core started are still running in one
// plugin's library. Plugin threads enter and leave it; the main thread waits
// for it to reach zero before a library is closed.
#pragma once

#include "threads/mutexlock.h"

#include <chrono>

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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
        CMutexLock lock(m_Mutex);
        while (m_Count != 0)
            if (!m_Idle.WaitUntil(m_Mutex, deadline))
                return m_Count == 0;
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
