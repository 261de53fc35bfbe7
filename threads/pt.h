// The small threading layer every part of the core runs on: threads with a
// signal flag and their own timed semaphore, self-deleting threads, an
// auto-reset trigger, counting and timed semaphores, sleep and thread
// identity. Any thread may use it.
#pragma once

#include "threads/mutexlock.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace pt {

// The calling thread's identity, as every thread sees its own.
unsigned long pthrself();
// True when id is the identity of the calling thread.
bool pthrequal(unsigned long id);
// Sleeps the calling thread for the given milliseconds.
void psleep(unsigned milliseconds);

// Counting semaphore.
class semaphore {
public:
    explicit semaphore(int initvalue = 0);
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;
    void wait();
    // Takes a unit if there is one, without waiting; true when it did.
    bool trywait();
    void post();
    void signal() { post(); }
    int value();

protected:
    CMutex m_Mutex;
    int m_Count GUARDED_BY(m_Mutex);
    CCondVar m_Cond;
};

// Counting semaphore whose wait can time out.
class timedsem : public semaphore {
public:
    explicit timedsem(int initvalue = 0) : semaphore(initvalue) {}
    using semaphore::wait;
    // Waits at most msecs milliseconds (negative: no limit); true when a unit
    // was taken, false on time-out.
    bool wait(int msecs);
};

// Event flag. An auto-reset trigger lets exactly one wait through per post
// and remembers a post made while nobody waits. A word the kernel sleeps on
// directly: a post to a sleeper is one exchange and one wake call, and the
// woken thread takes no lock on its way out (the dispatcher's wake is on
// the path of every sparse event).
class trigger {
public:
    trigger(bool autoreset, bool state);
    trigger(const trigger&) = delete;
    trigger& operator=(const trigger&) = delete;
    void wait();
    void post();
    void signal() { post(); }
    void reset();

private:
    const bool m_bAutoReset;
    std::atomic<uint32_t> m_State; // 1: set
    std::atomic<uint32_t> m_Waiters{0};
};

// Thread base. execute() runs on the new thread, then cleanup(); an autofree
// thread then deletes itself, so nobody may touch it once it has started.
class thread {
public:
    explicit thread(bool autofree);
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Throws std::system_error when no thread can be created.
    void start();
    // The stack the thread gets at start, in bytes (raised to the system's
    // minimum, rounded up to whole pages); 0, the default, for the
    // process's default size.
    void set_stacksize(size_t bytes) { m_StackSize = bytes; }
    // Sets the signalled flag and wakes relax().
    void signal();
    // Blocks until the thread has finished; not for autofree threads.
    void waitfor();

    bool get_signaled() const { return m_bSignaled.load(); }
    bool get_finished() const { return m_bFinished.load(); }
    bool get_running() const { return m_bRunning.load(); }

protected:
    virtual void execute() = 0;
    virtual void cleanup() {}
    // Waits on the thread's own timed semaphore, which signal() posts; true
    // when it was posted, false after msecs milliseconds.
    bool relax(int msecs) { return m_RelaxSem.wait(msecs); }

private:
    static void* Trampoline(void* self);
    void Join();

    const bool m_bAutoFree;
    size_t m_StackSize = 0;
    pthread_t m_Handle{}; // joinable threads only; written by start()
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bSignaled{false};
    std::atomic<bool> m_bFinished{false};
    CMutex m_JoinMutex;
    bool m_bJoined GUARDED_BY(m_JoinMutex) = false;
    timedsem m_RelaxSem;
};

} // namespace pt
