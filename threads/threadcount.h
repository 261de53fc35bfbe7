// CThreadCount: how many threads the core started are still running in one
// plugin's library. Plugin threads enter and leave it; the main thread waits
// for it to reach zero before a library is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class CThreadCount {
public:
    void Enter() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Count;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (--m_Count == 0)
            m_Idle.notify_all();
    }
    // True when no thread is left, waiting at most msecs milliseconds.
    bool WaitIdle(int msecs) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Idle.wait_for(lock, std::chrono::milliseconds(msecs),
                               [this] { return m_Count == 0; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Count;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    int m_Count = 0; // guarded by m_Mutex
};
