// What the benchmark program and its plugins share: the workload of the
// current run, the run state, the per-consumer counters and latency
// histograms, and the producer loop that every system under test drives.
// The program owns the one instance (VdzBenchShared, exported to plugins);
// producers run on their posting threads, consumers on their receiving ones.
#pragma once

#include "histogram.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <time.h>

namespace bench {

enum class EKind { Saturate, Paced, Mix, Reply };

inline constexpr int kMaxConsumers = 16;
inline constexpr int kMaxProducers = 5;
inline constexpr uint32_t kMaxPayload = 1u << 20;
// The smallest message a peer can carry a time stamp in; our bus carries
// the stamp of an event without payload in the record itself.
inline constexpr uint32_t kStampBytes = 8;

struct CWorkload {
    EKind kind = EKind::Saturate;
    int producers = 1;
    int consumers = 1;
    uint32_t bytes = 0;    // saturate and paced
    double rate = 0;       // paced: events per second per producer
    uint64_t window = 256; // saturate: events in flight at most
    int replies = 100;     // reply: replies per request
    uint32_t replyBytes = 64u << 10;
};

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline void SleepUntil(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

struct alignas(64) CConsumerSlot {
    std::atomic<uint64_t> received{0};
    CHistogram latency;
};

struct CRunShared {
    CWorkload work;   // written by the program between runs
    std::mutex mutex; // guards generation
    std::condition_variable cond;
    uint64_t generation = 0;   // a new run begins when it changes
    std::atomic<int> state{0}; // 0 idle, 1 running, 2 stopping, 3 closing
    alignas(64) std::atomic<uint64_t> posted{0};
    alignas(64) std::atomic<int> producersDone{0};
    std::atomic<int> producersReady{0};
    std::atomic<int> nextProducer{0};
    std::atomic<int> nextConsumer{0};
    CConsumerSlot consumer[kMaxConsumers];

    uint64_t MinReceived() const {
        uint64_t least = UINT64_MAX;
        for (int i = 0; i < work.consumers; ++i)
            least = std::min(least, consumer[i].received.load(std::memory_order_acquire));
        return least;
    }

    // On a producer thread: waits until every consumer has received at
    // least target events (backing off with spins), then MinReceived().
    // Watches one counter at a time: each poll of a counter pulls its line
    // away from the thread that delivers, so polling all of them would
    // cost every system a line transfer per consumer and event.
    template <class Wait> uint64_t AwaitReceived(uint64_t target, Wait&& wait) const {
        for (int i = 0; i < work.consumers; ++i) {
            unsigned spins = 0;
            while (consumer[i].received.load(std::memory_order_acquire) < target)
                wait(spins);
        }
        return MinReceived();
    }

    // Called once on a producer thread before its first AwaitRun: the run
    // generation it has seen.
    uint64_t Enter() {
        std::lock_guard<std::mutex> lock(mutex);
        producersReady.fetch_add(1);
        return generation;
    }

    // Called on a producer thread: blocks until a run begins (true) or the
    // system closes (false). seen is the caller's last generation.
    bool AwaitRun(uint64_t& seen) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return generation != seen || state.load() == 3; });
        seen = generation;
        return state.load() != 3;
    }

    // On a consumer's receiving thread, for every delivery.
    void Deliver(int index, uint64_t stamp) {
        CConsumerSlot& slot = consumer[index];
        slot.latency.Add(NowNs() - stamp);
        slot.received.fetch_add(1, std::memory_order_release);
    }
};

inline void Backoff(unsigned& spins) {
    if (++spins < 64) {
        __builtin_ia32_pause();
    } else if (spins < 80) {
        sched_yield();
    } else {
        timespec ts{0, 10000};
        nanosleep(&ts, nullptr);
    }
}

// Sizes and rates of the appliance mix: producers 0 to 3 are cameras at 30
// frames per second (a 1 MiB key frame in 30, else 10 to 100 KiB), producer
// 4 a 1 kHz status source of 184 B to 1 KiB.
struct CMixSource {
    explicit CMixSource(int index) : m_Index(index), m_Seed(0x9E3779B9u * (index + 1)) {}
    uint64_t PeriodNs() const { return m_Index < 4 ? 1000000000u / 30 : 1000000u; }
    uint32_t NextBytes() {
        m_Seed = m_Seed * 1664525u + 1013904223u;
        if (m_Index == 4)
            return 184 + m_Seed % (1024 - 184 + 1);
        if (m_Frame++ % 30 == 0)
            return 1u << 20;
        return (10u << 10) + m_Seed % ((90u << 10) + 1);
    }

private:
    int m_Index;
    uint32_t m_Seed;
    uint32_t m_Frame = 0;
};

// One producer of the current run. post(buffer, bytes, stamp) hands one
// event to the system; the stamp is also in the buffer's first 8 bytes
// when it has them. buffer holds kMaxPayload bytes.
template <class Post> void Produce(CRunShared& s, int index, char* buffer, Post&& post) {
    const CWorkload& w = s.work;
    auto stampAndPost = [&](uint32_t bytes) {
        const uint64_t stamp = NowNs();
        if (bytes >= kStampBytes)
            std::memcpy(buffer, &stamp, sizeof stamp);
        post(buffer, bytes, stamp);
    };
    if (w.kind == EKind::Saturate) {
        // A lower bound of what every consumer has received: the counters
        // are read only when it says the window may be full. A full window
        // waits until a quarter of it has drained, so a producer at the
        // window's edge does not read the counters for every post.
        uint64_t least = 0;
        const uint64_t refill = std::max<uint64_t>(w.window / 4, 1);
        while (s.state.load(std::memory_order_relaxed) == 1) {
            const uint64_t ticket = s.posted.fetch_add(1, std::memory_order_relaxed);
            // Other producers' later tickets may already be delivered.
            if (ticket > least && ticket - least >= w.window) {
                least = s.MinReceived();
                if (ticket > least && ticket - least >= w.window)
                    least = s.AwaitReceived(ticket - w.window + refill, Backoff);
            }
            stampAndPost(w.bytes);
        }
    } else if (w.kind == EKind::Paced) {
        const uint64_t period = static_cast<uint64_t>(1e9 / w.rate);
        uint64_t next = NowNs();
        while (s.state.load(std::memory_order_relaxed) == 1) {
            next += period;
            SleepUntil(next);
            s.posted.fetch_add(1, std::memory_order_relaxed);
            stampAndPost(w.bytes);
        }
    } else if (w.kind == EKind::Mix) {
        CMixSource source(index);
        uint64_t next = NowNs() + source.PeriodNs() * static_cast<uint64_t>(index) / 5;
        while (s.state.load(std::memory_order_relaxed) == 1) {
            next += source.PeriodNs();
            SleepUntil(next);
            s.posted.fetch_add(1, std::memory_order_relaxed);
            stampAndPost(source.NextBytes());
        }
    } else if (w.kind == EKind::Reply) {
        // One request: each reply waits until every consumer has the last.
        for (int i = 0; i < w.replies; ++i) {
            const uint64_t ticket = s.posted.fetch_add(1, std::memory_order_relaxed);
            unsigned spins = 0;
            while (s.MinReceived() != ticket)
                Backoff(spins);
            stampAndPost(w.replyBytes);
        }
    }
}

} // namespace bench

// Defined by the benchmark program, found by the plugins at load time.
extern "C" bench::CRunShared* VdzBenchShared();
