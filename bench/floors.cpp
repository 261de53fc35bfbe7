// The machine's floors, measured in the same run as the systems: memcpy of
// a payload from and to memory the caches do not hold, malloc on one thread
// with free on another, and the wake of a thread sleeping on a condition
// variable. Runs its own threads; called from the main thread.
#include "floors.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

double ColdMemcpyBytesPerSecond(size_t bytes, double seconds) {
    // Larger than any last-level cache, walked in order so no block is hot.
    const size_t arena = size_t{128} << 20;
    std::vector<char> from(arena, 'f'), to(arena, 't');
    const size_t blocks = arena / bytes;
    size_t i = 0;
    uint64_t copied = 0;
    const uint64_t start = NowNs(), end = start + static_cast<uint64_t>(seconds * 1e9);
    uint64_t now = start;
    do {
        for (int k = 0; k < 16; ++k) {
            std::memcpy(to.data() + (i % blocks) * bytes,
                        from.data() + ((i * 7 + 3) % blocks) * bytes, bytes);
            ++i;
            copied += bytes;
        }
        now = NowNs();
    } while (now < end);
    // Keeps the copies from being optimised away.
    volatile char sink = to[(i / 2 % blocks) * bytes];
    (void)sink;
    return static_cast<double>(copied) / (static_cast<double>(now - start) / 1e9);
}

double CrossThreadMallocFreeNs(size_t bytes, double seconds) {
    constexpr size_t kRing = 1024;
    std::vector<std::atomic<void*>> ring(kRing);
    for (auto& slot : ring)
        slot = nullptr;
    std::atomic<bool> done{false};
    std::thread freer([&] {
        size_t tail = 0;
        for (;;) {
            void* p = ring[tail % kRing].exchange(nullptr, std::memory_order_acquire);
            if (p == nullptr) {
                if (done.load())
                    break;
                std::this_thread::yield();
                continue;
            }
            std::free(p);
            ++tail;
        }
    });
    uint64_t pairs = 0;
    const uint64_t start = NowNs(), end = start + static_cast<uint64_t>(seconds * 1e9);
    uint64_t now = start;
    size_t head = 0;
    while (now < end) {
        for (int k = 0; k < 64; ++k) {
            char* p = static_cast<char*>(std::malloc(bytes));
            p[0] = 1;
            while (ring[head % kRing].load(std::memory_order_relaxed) != nullptr)
                std::this_thread::yield();
            ring[head % kRing].store(p, std::memory_order_release);
            ++head;
            ++pairs;
        }
        now = NowNs();
    }
    done = true;
    freer.join();
    for (auto& slot : ring)
        std::free(slot.load());
    return static_cast<double>(now - start) / static_cast<double>(pairs);
}

CHistogram CondvarWake(int wakes) {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t stamp = 0; // guarded by mutex; 0: nothing to take
    bool stop = false;  // guarded by mutex
    std::atomic<int> taken{0};
    CHistogram latency;
    latency.Clear();
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cond.wait(lock, [&] { return stop || stamp != 0; });
            if (stop)
                return;
            latency.Add(NowNs() - stamp);
            stamp = 0;
            taken.fetch_add(1);
        }
    });
    for (int i = 0; i < wakes; ++i) {
        // At 10 kHz, as the paced workload: the waiter is asleep again.
        SleepUntil(NowNs() + 100000);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stamp = NowNs();
        }
        cond.notify_one();
        while (taken.load() <= i)
            std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cond.notify_one();
    waiter.join();
    return latency;
}

} // namespace bench
