// CDelayedRelease: the mix's keeping consumer hands each payload it keeps
// to this thread of its own, which lets it go 5 ms later. Push is called on
// the consumer's thread; the release function runs on the releaser thread.
#pragma once

#include "benchshared.h"

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

namespace bench {

template <class T> class CDelayedRelease {
public:
    explicit CDelayedRelease(std::function<void(T&)> release)
        : m_Release(std::move(release)), m_Thread([this] { Run(); }) {}
    ~CDelayedRelease() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bClosing = true;
        }
        m_Cond.notify_one();
        m_Thread.join();
    }

    void Push(T item, uint64_t delayNs = 5000000u) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Kept.emplace_back(std::move(item), NowNs() + delayNs);
        }
        m_Cond.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Cond.wait(lock, [&] { return m_bClosing || !m_Kept.empty(); });
            if (m_Kept.empty())
                return;
            const uint64_t due = m_Kept.front().second;
            if (!m_bClosing && NowNs() < due) {
                m_Cond.wait_for(lock, std::chrono::nanoseconds(due - NowNs()));
                continue;
            }
            T item = std::move(m_Kept.front().first);
            m_Kept.pop_front();
            lock.unlock();
            m_Release(item);
            lock.lock();
        }
    }

    std::function<void(T&)> m_Release;
    std::mutex m_Mutex; // guards m_Kept, m_bClosing
    std::condition_variable m_Cond;
    std::deque<std::pair<T, uint64_t>> m_Kept;
    bool m_bClosing = false;
    std::thread m_Thread;
};

} // namespace bench
