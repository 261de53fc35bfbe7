// The threading layer on pthreads and the C++ standard library.
#include "threads/pt.h"

#include "os/clock.h"
#include "os/thread.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

namespace pt {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "thread identity fits");

unsigned long pthrself() { return static_cast<unsigned long>(pthread_self()); }

bool pthrequal(unsigned long id) {
    return pthread_equal(static_cast<pthread_t>(id), pthread_self()) != 0;
}

// 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below one second as nanosleep
// requires.
void psleep(unsigned milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the time left into ts, so the next
    // round sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

semaphore::semaphore(int initvalue) : m_Count(initvalue) {}

void semaphore::wait() {
    CMutexLock lock(m_Mutex);
    // A loop, since a wake can be spurious or another thread can take the unit first.
    while (m_Count <= 0)
        m_Cond.Wait(m_Mutex);
    --m_Count;
}

bool semaphore::trywait() {
    CMutexLock lock(m_Mutex);
    if (m_Count <= 0)
        return false;
    --m_Count;
    return true;
}

void semaphore::post() {
    {
        CMutexLock lock(m_Mutex);
        ++m_Count;
    }
    // Notifies after unlocking, so the woken thread does not run straight into a held mutex.
    m_Cond.NotifyOne();
}

int semaphore::value() {
    CMutexLock lock(m_Mutex);
    return m_Count;
}

bool timedsem::wait(int msecs) {
    // The deadline is fixed once: with 100 ms, a wake after 30 ms that finds no unit waits 70
    // more, not 100. With 0 ms it only tries.
    const int64_t deadline = ox::MonotonicMs() + msecs;
    CMutexLock lock(m_Mutex);
    while (m_Count <= 0) {
        if (msecs < 0) {
            m_Cond.Wait(m_Mutex);
            continue;
        }
        const int64_t left = deadline - ox::MonotonicMs();
        // The count is looked at again after a time-out, so a unit posted at the last moment is
        // still taken.
        if ((left <= 0 || !m_Cond.WaitFor(m_Mutex, left)) && m_Count <= 0)
            return false;
    }
    --m_Count;
    return true;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the trigger's word itself");

trigger::trigger(bool autoreset, bool state) : m_bAutoReset(autoreset), m_State(state ? 1 : 0) {}

void trigger::wait() {
    for (;;) {
        if (m_bAutoReset) {
            uint32_t set = 1;
            // The exchange from 1 to 0 lets a single waiter win each post; the others go on to
            // sleep.
            if (m_State.compare_exchange_strong(set, 0, std::memory_order_acquire))
                return;
        } else if (m_State.load(std::memory_order_acquire) == 1) {
            return;
        }
        // Pairs with post: either this load sees the flag, or post sees
        // the waiter; the kernel sleeps only while the word is still 0.
        m_Waiters.fetch_add(1, std::memory_order_seq_cst);
        if (m_State.load(std::memory_order_seq_cst) == 0)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_State), FUTEX_WAIT_PRIVATE, 0,
                    nullptr, nullptr, 0);
        m_Waiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Posts do not add up: two before a wait leave the word at 1. The store must precede the waiter
// check, or a thread about to sleep could be missed. Without auto-reset, all sleepers are woken.
void trigger::post() {
    m_State.store(1, std::memory_order_seq_cst);
    if (m_Waiters.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_State), FUTEX_WAKE_PRIVATE,
                m_bAutoReset ? 1 : INT_MAX, nullptr, nullptr, 0);
}

void trigger::reset() { m_State.store(0, std::memory_order_release); }

thread::thread(bool autofree) : m_bAutoFree(autofree) {}

// Derived members are already gone when this join runs, so a thread whose execute() uses them must
// be waited for earlier.
thread::~thread() {
    // A joinable thread must not outlive its object.
    if (!m_bAutoFree)
        Join();
}

void thread::start() {
    const bool autofree = m_bAutoFree;
    // Set before the thread exists, so its own code sees it, and not cleared when it ends: Join
    // needs it to tell a started thread from one without a handle.
    m_bRunning = true;
    // An autofree thread may be gone before pthread_create returns: write
    // nothing into the object after a successful start.
    pthread_t handle;
    const int rc = ox::CreateThread(&handle, autofree, m_StackSize, &thread::Trampoline, this);
    if (rc != 0) {
        m_bRunning = false;
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    if (!autofree)
        m_Handle = handle;
}

void thread::signal() {
    // The flag goes first, so a thread that the post wakes from relax() finds it set.
    m_bSignaled = true;
    m_RelaxSem.post();
}

void thread::waitfor() { Join(); }

void thread::Join() {
    CMutexLock lock(m_JoinMutex);
    // A second join of the same handle is undefined, and a thread joining itself would deadlock;
    // both return here. Later callers wait on the mutex until the first join is done.
    if (m_bJoined || !m_bRunning.load() || pthread_equal(m_Handle, pthread_self()))
        return;
    pthread_join(m_Handle, nullptr);
    m_bJoined = true;
}

void* thread::Trampoline(void* self) {
    auto* t = static_cast<thread*>(self);
    t->execute();
    t->cleanup();
    if (t->m_bAutoFree) {
        delete t;
        return nullptr;
    }
    // Set after cleanup(), so get_finished() means both calls have returned.
    t->m_bFinished = true;
    return nullptr;
}

} // namespace pt
