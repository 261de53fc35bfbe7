/*
 * vudezova-mutex.h - an annotated mutex for plugins written in C++:
 * std::mutex, its scoped lock and std::condition_variable with Clang's
 * thread-safety attributes, so that a plugin's locking rules are checked by
 * the compiler as the core's are (clang -Wthread-safety: a member marked
 * GUARDED_BY(m) is touched only with m held, a function marked REQUIRES(m)
 * is called only with m held). The attributes are empty for other
 * compilers. Header only; nothing here crosses the plugin interface. Any
 * thread.
 */
#ifndef VUDEZOVA_MUTEX_H
#define VUDEZOVA_MUTEX_H

#ifndef __cplusplus
#error "vudezova-mutex.h is for C++"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define VDZ_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VDZ_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x)             VDZ_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY         VDZ_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x)             VDZ_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x)          VDZ_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...)      VDZ_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...)       VDZ_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...)             VDZ_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...)              VDZ_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...)              VDZ_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...)             VDZ_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x)      VDZ_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x)      VDZ_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VDZ_THREAD_ATTRIBUTE(no_thread_safety_analysis)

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

#endif /* VUDEZOVA_MUTEX_H */
