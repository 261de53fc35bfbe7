// The machine's floors, measured in the same run as the systems: memcpy of
// a payload from and to memory the caches do not hold and do hold, malloc on one thread
// with free on another, the wake of a thread sleeping on a condition
// variable, a cache line's round trip between two CPUs, and one thread
// calling N receivers in turn. Runs its own threads; called from the main
// thread.
#include "floors.h"

#include "system.h"
#include "vudezova-plugin.h"

#include <dlfcn.h>
#include <filesystem>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Calls copy(i) for i = 0, 1, ... during seconds; bytes per second, each
// call copying bytes.
template <class Copy> double CopiesPerSecond(size_t bytes, double seconds, Copy&& copy) {
    // At least one batch of 16 copies runs, even for zero seconds. The clock is read once per
    // batch, so its cost is spread over 16 copies and hardly weighs on a small block.
    size_t i = 0;
    const uint64_t start = NowNs(), end = start + static_cast<uint64_t>(seconds * 1e9);
    uint64_t now = start;
    do {
        for (int k = 0; k < 16; ++k)
            copy(i++);
        now = NowNs();
    } while (now < end);
    // The rate divides by the time that really passed, not by the time asked for, since the last
    // batch may run past end.
    return static_cast<double>(i) * static_cast<double>(bytes) /
           (static_cast<double>(now - start) / 1e9);
}

// Keeps the copies into to from being optimised away.
void Sink(const char* to) {
    // The volatile object forces a real load of the first byte, so the destination counts as used
    // after the loop.
    volatile char sink = to[0];
    (void)sink;
}

} // namespace

double ColdMemcpyBytesPerSecond(size_t bytes, double seconds) {
    // Larger than any last-level cache, walked in order so no block is hot.
    const size_t arena = size_t{128} << 20;
    std::vector<char> from(arena, 'f'), to(arena, 't');
    // bytes must be between 1 and the arena's size, or this count or the remainders below divide
    // by zero. With 1 MiB blocks there are 128.
    const size_t blocks = arena / bytes;
    const double rate = CopiesPerSecond(bytes, seconds, [&](size_t i) {
        // Destinations advance one block at a time and sources seven: with 128 blocks, i = 0, 1, 2
        // read blocks 3, 10, 17. For a power-of-two block count, 7 shares no factor with it, so
        // the source walk visits every block before it repeats.
        std::memcpy(to.data() + (i % blocks) * bytes, from.data() + ((i * 7 + 3) % blocks) * bytes,
                    bytes);
    });
    Sink(to.data());
    return rate;
}

double WarmMemcpyBytesPerSecond(size_t bytes, double seconds) {
    // Source and destinations together take five times bytes, 5 MiB for a 1 MiB block. A larger
    // count spreads the copies over more memory and would push them out of the nearer caches.
    constexpr size_t kDestinations = 4;
    // At the same offset within a page: a destination just past its source's
    // offset would take the copy's slow path, which the core's pool avoids.
    std::unique_ptr<char, decltype(&std::free)> fromBlock(static_cast<char*>(
                                                              std::aligned_alloc(4096, bytes)),
                                                          &std::free),
        toBlock(static_cast<char*>(std::aligned_alloc(4096, bytes * kDestinations)), &std::free);
    char* from = fromBlock.get();
    char* to = toBlock.get();
    // Writing both blocks before the clock starts maps their pages and brings them towards this
    // CPU, so page faults stay out of the measured loop.
    std::memset(from, 'f', bytes);
    std::memset(to, 't', bytes * kDestinations);
    const double rate = CopiesPerSecond(bytes, seconds, [&](size_t i) {
        std::memcpy(to + (i % kDestinations) * bytes, from, bytes);
        // One source byte changes after each copy, so successive copies differ and none can be
        // merged or moved out of the loop. It also leaves that line freshly written by this CPU,
        // as a producer filling its payload would.
        from[i % bytes] = static_cast<char>(i);
    });
    Sink(to);
    return rate;
}

double CrossThreadMallocFreeNs(size_t bytes, double seconds) {
    constexpr size_t kRing = 1024;
    // A slot holding null is empty, and anything else is a block handed over. This thread alone
    // fills slots at head and the freer alone empties them at tail, so neither index needs
    // sharing.
    std::vector<std::atomic<void*>> ring(kRing);
    for (auto& slot : ring)
        slot = nullptr;
    std::atomic<bool> done{false};
    std::thread freer([&] {
        size_t tail = 0;
        for (;;) {
            // The acquire pairs with the release store of the pointer, so the write to the block
            // happens before its free. Putting null back in the same step reopens the slot for the
            // allocating thread.
            void* p = ring[tail % kRing].exchange(nullptr, std::memory_order_acquire);
            if (p == nullptr) {
                // done is looked at only when the slot is empty, so the freer keeps draining while
                // blocks are waiting. A block stored between the exchange and this load can still
                // be left behind.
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
            // A full ring makes this thread wait, which bounds the blocks outstanding to 1024 and
            // lets the slower of the two threads set the measured rate.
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
    // Blocks the freer missed when it saw done are released here. Empty slots hold null, which
    // free accepts, and the join before this makes the loop the sole user of the ring.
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
    // The histogram's counters have no initialisers, so they must be zeroed before the first Add.
    latency.Clear();
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The predicate covers spurious wakes and a notify that comes before the waiter
            // sleeps: a nonzero stamp is then found without waiting. The lock is held again
            // whenever wait returns.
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
        // Waiting until wake i is counted keeps the next stamp from overwriting one not yet taken.
        // It also means no wake is pending when stop is set after the loop.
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

double LineRoundTripNs(int a, int b, int trips) {
    // The value of turn says who moves next: -1 means the second thread is ready, odd values come
    // from the first and even ones answer it. Trip 0 uses 1 and 2, trip 1 uses 3 and 4, so 2 *
    // trips must fit in an int.
    alignas(64) std::atomic<int> turn{0};
    // Pinning applies to the calling thread, here the two started below, so the caller's own mask
    // stays as it was. Both threads spin without yielding, so a and b should be different CPUs.
    auto pin = [](int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    };
    uint64_t start = 0, end = 0;
    std::thread first([&] {
        pin(a);
        // The second thread is pinned and waiting before the clock starts.
        while (turn.load(std::memory_order_acquire) != -1) {
        }
        start = NowNs();
        for (int i = 0; i < trips; ++i) {
            turn.store(2 * i + 1, std::memory_order_release);
            while (turn.load(std::memory_order_acquire) != 2 * i + 2) {
            }
        }
        end = NowNs();
    });
    std::thread second([&] {
        pin(b);
        turn.store(-1, std::memory_order_release);
        for (int i = 0; i < trips; ++i) {
            while (turn.load(std::memory_order_acquire) != 2 * i + 1) {
            }
            turn.store(2 * i + 2, std::memory_order_release);
        }
    });
    first.join();
    second.join();
    return static_cast<double>(end - start) / trips;
}

double SharedLineWriteNs(int threads, double seconds) {
    alignas(64) std::atomic<uint64_t> shared{0};
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < threads; ++i)
        writers.emplace_back([&] {
            ready.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed))
                for (int k = 0; k < 64; ++k)
                    shared.fetch_add(1, std::memory_order_acq_rel);
        });
    // The clock starts once the writers are running, which keeps thread creation out of the
    // figure.
    while (ready.load() < threads) {
    }
    // Both samples come from the contended counter itself while the writers still run, so no
    // per-thread counts need adding up. The difference is the writes of all threads together.
    const uint64_t first = shared.load(), start = NowNs();
    SleepUntil(start + static_cast<uint64_t>(seconds * 1e9));
    const uint64_t last = shared.load(), end = NowNs();
    stop = true;
    for (std::thread& t : writers)
        t.join();
    // The lower bound of one write avoids a division by zero if the counter did not move. For
    // example, 0.2 s with 2,000,000 writes gives 100 ns per write.
    return static_cast<double>(end - start) /
           static_cast<double>(std::max<uint64_t>(last - first, 1));
}

namespace {

// One loaded copy of the plugin with its three entry points. A null library marks the first copy
// that was not loaded, which is where the closing loop stops.
struct CLoadedConsumer {
    void* library = nullptr;
    int (*load)(void*, void*) = nullptr;
    int (*write)(void*, void*) = nullptr;
    int (*close)(void*, void*) = nullptr;
};

// The dispatcher's call: a fresh copy of the block for each receiver.
[[gnu::noinline]] bool CallWrite(int (*write)(void*, void*), const _WriteParmsIn& block) {
    _WriteParmsIn in;
    std::memcpy(&in, &block, sizeof in);
    _WriteParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    write(&in, &out);
    return out.keep != 0;
}

// Returns nanoseconds per event for all receivers together, or -1 when a copy cannot be opened or
// lacks an entry point. Closing and removal of the copies run in both cases.
double PluginFanOut(int receivers, const std::string& pluginDir, double seconds) {
    namespace fs = std::filesystem;
    CRunShared& s = *VdzBenchShared();
    char pattern[] = "/tmp/vdzfloor.XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    // Separate copies, as the core loads separate plugin files.
    std::vector<CLoadedConsumer> consumers(static_cast<size_t>(receivers));
    s.nextConsumer = 0;
    bool loaded = true;
    for (int i = 0; i < receivers; ++i) {
        const fs::path file = dir / ("b" + std::to_string(100 + i) + ".so");
        fs::copy_file(pluginDir + "/bench_consumer.so", file);
        CLoadedConsumer& c = consumers[static_cast<size_t>(i)];
        // The loader recognises a file it has already opened, so distinct files are what give each
        // receiver its own code and static data. RTLD_NOW resolves symbols here instead of during
        // the timed calls, and RTLD_LOCAL keeps the equal names of the copies apart.
        c.library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (c.library == nullptr) {
            loaded = false;
            break;
        }
        c.load = reinterpret_cast<int (*)(void*, void*)>(dlsym(c.library, "Load"));
        c.write = reinterpret_cast<int (*)(void*, void*)>(dlsym(c.library, "Write"));
        c.close = reinterpret_cast<int (*)(void*, void*)>(dlsym(c.library, "Close"));
        if (!c.load || !c.write || !c.close) {
            loaded = false;
            break;
        }
        _LoadParmsIn in{};
        _LoadParmsOut out{};
        c.load(&in, &out);
    }
    double ns = 0;
    if (loaded) {
        _WriteParmsIn block{};
        block.size = sizeof block;
        block.version = 1;
        block.event.sourceId = 0x21000u; // a producer's
        block.event.classes = EVT_VIDEO;
        block.event.type = 0x10;
        uint64_t events = 0;
        const uint64_t start = NowNs(), end = start + static_cast<uint64_t>(seconds * 1e9);
        uint64_t now = start;
        while (now < end) {
            for (int k = 0; k < 64; ++k, ++events) {
                // The 64 events of a batch carry the same time, read before the batch, so no clock
                // call is charged to single events.
                std::memcpy(block.event.detail.bytes, &now, sizeof now);
                for (const CLoadedConsumer& c : consumers)
                    CallWrite(c.write, block);
            }
            now = NowNs();
        }
        ns = static_cast<double>(now - start) / static_cast<double>(events);
    }
    for (CLoadedConsumer& c : consumers) {
        if (c.library == nullptr)
            break;
        if (c.close)
            c.close(nullptr, nullptr);
        dlclose(c.library);
    }
    // The overload with an error code does not throw when removal fails, so leftover files cannot
    // cost the measurement. It runs after dlclose has let go of the copies.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return loaded ? ns : -1;
}

double InlineFanOut(int receivers, double seconds) {
    CRunShared& s = *VdzBenchShared();
    uint64_t events = 0;
    const uint64_t start = NowNs(), end = start + static_cast<uint64_t>(seconds * 1e9);
    uint64_t now = start;
    while (now < end) {
        for (int k = 0; k < 64; ++k, ++events) {
            // Each event gets a new buffer, so the figure includes its allocation and release as
            // well as the fan-out.
            auto message = std::make_shared<std::vector<char>>(kStampBytes);
            std::memcpy(message->data(), &now, sizeof now);
            for (int c = 0; c < receivers; ++c) {
                // The copy is made and dropped per receiver, which charges each one a raise and a
                // fall of the reference count.
                std::shared_ptr<std::vector<char>> mine = message;
                s.Deliver(c, StampOf(mine->data()));
            }
        }
        now = NowNs();
    }
    return static_cast<double>(now - start) / static_cast<double>(events);
}

} // namespace

double DispatchFloorNs(int receivers, bool plugins, const std::string& pluginDir, double seconds) {
    CRunShared& s = *VdzBenchShared();
    // The shared run state is borrowed for the measurement: the workload is put back and the
    // consumer slots cleared before returning, so that a later run does not inherit these
    // deliveries.
    const CWorkload saved = s.work;
    s.work.consumers = receivers;
    s.work.kind = EKind::Saturate;
    const double ns =
        plugins ? PluginFanOut(receivers, pluginDir, seconds) : InlineFanOut(receivers, seconds);
    s.work = saved;
    for (CConsumerSlot& slot : s.consumer) {
        slot.received = 0;
        slot.latency.Clear();
    }
    return ns;
}

} // namespace bench
