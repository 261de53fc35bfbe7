// CMutex, CMutexLock and CCondVar: std::mutex, its scoped lock and
// std::condition_variable with Clang's thread-safety annotations, so the
// compiler checks which lock guards what. Any thread.
#pragma once

#include "threads/annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CAPABILITY("mutex") CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock() ACQUIRE() { m_Mutex.lock(); }
    void Unlock() RELEASE() { m_Mutex.unlock(); }
    // Tells the compiler the calling thread holds it, where it cannot see.
    void AssertHeld() ASSERT_CAPABILITY(this) {}

private:
    friend class CCondVar;
    std::mutex m_Mutex;
};

// Holds a CMutex for its scope; Unlock and Lock open a stretch without it
// inside the scope (around a plugin call or a wait).
class SCOPED_CAPABILITY CMutexLock {
public:
    explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
    ~CMutexLock() RELEASE() {
        if (m_bHeld)
            m_Mutex.Unlock();
    }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    void Unlock() RELEASE() {
        m_Mutex.Unlock();
        m_bHeld = false;
    }
    void Lock() ACQUIRE() {
        m_Mutex.Lock();
        m_bHeld = true;
    }

private:
    CMutex& m_Mutex;
    bool m_bHeld = true;
};

// A condition variable waited on with a CMutex held. Waits return on a
// notification or spuriously: callers test their condition in a loop.
class CCondVar {
public:
    void Wait(CMutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.m_Mutex, std::adopt_lock);
        m_Cond.wait(lock);
        lock.release();
    }
    // False once the deadline has passed.
    bool WaitUntil(CMutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.m_Mutex, std::adopt_lock);
        const bool notified = m_Cond.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    // False once about ms milliseconds have passed without a notification.
    bool WaitFor(CMutex& mutex, int64_t ms) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.m_Mutex, std::adopt_lock);
        const bool notified =
            m_Cond.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    void NotifyOne() { m_Cond.notify_one(); }
    void NotifyAll() { m_Cond.notify_all(); }

private:
    std::condition_variable m_Cond;
};
