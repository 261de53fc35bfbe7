// The floor of handing small records from producer threads to one consumer
// thread, with nothing else on either side: through one stack that all
// producers push onto (which orders posts across producers, as the bus must)
// and through a ring per producer (which orders nothing across them, as
// ZeroMQ's pipes). Runs its own threads; called from the main thread.
#include "floors.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr uint32_t kWindow = 1024; // records in flight per producer
// Keeps the consumers' reads of the records.
volatile uint64_t g_Sink = 0;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A record on its own line, as a queued block of the bus.
struct alignas(64) CRecord {
    std::atomic<CRecord*> next{nullptr};
    uint32_t producer = 0;
    uint64_t sequence = 0;
};

// Each producer's records come back to it through a list of its own, as the
// bus's blocks come back to the cache slot that took them.
struct alignas(64) CProducerSide {
    std::atomic<CRecord*> given{nullptr};
    alignas(64) CRecord* free = nullptr; // the producer's own
    std::unique_ptr<CRecord[]> records;
};

// After a warm-up, the records received per second over seconds; then
// stops and joins the threads.
double RecordsPerSecond(const std::atomic<uint64_t>& received, std::atomic<bool>& stop,
                        std::thread& consumer, std::vector<std::thread>& producers,
                        double seconds) {
    SleepUntil(NowNs() + 20000000);
    const uint64_t first = received.load(), start = NowNs();
    SleepUntil(start + static_cast<uint64_t>(seconds * 1e9));
    const uint64_t last = received.load(), end = NowNs();
    stop = true;
    for (std::thread& t : producers)
        t.join();
    consumer.join();
    return static_cast<double>(last - first) / (static_cast<double>(end - start) / 1e9);
}

double StackHandOver(int producers, double seconds) {
    alignas(64) std::atomic<CRecord*> posted{nullptr};
    alignas(64) std::atomic<bool> stop{false};
    alignas(64) std::atomic<uint64_t> received{0};
    std::vector<CProducerSide> sides(producers);
    for (int p = 0; p < producers; ++p) {
        sides[p].records = std::make_unique<CRecord[]>(kWindow);
        for (uint32_t i = 0; i < kWindow; ++i) {
            CRecord& r = sides[p].records[i];
            r.producer = static_cast<uint32_t>(p);
            r.next.store(sides[p].free, std::memory_order_relaxed);
            sides[p].free = &r;
        }
    }
    std::thread consumer([&] {
        std::vector<CRecord*> batch;
        uint64_t count = 0, check = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            CRecord* top = posted.exchange(nullptr, std::memory_order_acquire);
            if (top == nullptr) {
                Pause();
                continue;
            }
            batch.clear();
            for (CRecord* r = top; r != nullptr; r = r->next.load(std::memory_order_relaxed))
                batch.push_back(r);
            // Oldest first, each read and given back.
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                CRecord* r = *it;
                check += r->sequence;
                std::atomic<CRecord*>& given = sides[r->producer].given;
                CRecord* head = given.load(std::memory_order_relaxed);
                do
                    r->next.store(head, std::memory_order_relaxed);
                while (!given.compare_exchange_weak(head, r, std::memory_order_release,
                                                    std::memory_order_relaxed));
                ++count;
            }
            received.store(count, std::memory_order_relaxed);
        }
        g_Sink = check;
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            CProducerSide& side = sides[p];
            uint64_t sequence = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (side.free == nullptr) {
                    side.free = side.given.exchange(nullptr, std::memory_order_acquire);
                    if (side.free == nullptr) {
                        Pause();
                        continue;
                    }
                }
                CRecord* r = side.free;
                side.free = r->next.load(std::memory_order_relaxed);
                r->sequence = ++sequence;
                CRecord* top = posted.load(std::memory_order_relaxed);
                do
                    r->next.store(top, std::memory_order_relaxed);
                while (!posted.compare_exchange_weak(top, r, std::memory_order_release,
                                                     std::memory_order_relaxed));
            }
        });
    return RecordsPerSecond(received, stop, consumer, threads, seconds);
}

// A single-producer ring of records, as a pipe.
struct alignas(64) CRing {
    std::atomic<uint64_t> tail{0};             // written by the producer
    alignas(64) std::atomic<uint64_t> head{0}; // written by the consumer
    alignas(64) std::unique_ptr<CRecord[]> slots;
};

double RingHandOver(int producers, double seconds) {
    alignas(64) std::atomic<bool> stop{false};
    alignas(64) std::atomic<uint64_t> received{0};
    std::vector<CRing> rings(producers);
    for (CRing& ring : rings)
        ring.slots = std::make_unique<CRecord[]>(kWindow);
    std::thread consumer([&] {
        std::vector<uint64_t> heads(producers, 0);
        uint64_t count = 0, check = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            bool any = false;
            for (int p = 0; p < producers; ++p) {
                CRing& ring = rings[p];
                const uint64_t tail = ring.tail.load(std::memory_order_acquire);
                if (tail == heads[p])
                    continue;
                count += tail - heads[p];
                for (; heads[p] != tail; ++heads[p])
                    check += ring.slots[heads[p] % kWindow].sequence;
                ring.head.store(tail, std::memory_order_release);
                any = true;
            }
            if (!any)
                Pause();
            received.store(count, std::memory_order_relaxed);
        }
        g_Sink = check;
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            CRing& ring = rings[p];
            uint64_t tail = 0, head = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (tail - head == kWindow) {
                    head = ring.head.load(std::memory_order_acquire);
                    if (tail - head == kWindow) {
                        Pause();
                        continue;
                    }
                }
                ring.slots[tail % kWindow].sequence = tail + 1;
                ring.tail.store(++tail, std::memory_order_release);
            }
        });
    return RecordsPerSecond(received, stop, consumer, threads, seconds);
}

} // namespace

double HandOverEventsPerSecond(int producers, bool ordered, double seconds) {
    return ordered ? StackHandOver(producers, seconds) : RingHandOver(producers, seconds);
}

} // namespace bench
