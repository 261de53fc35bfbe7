// Posting through FlatPluginEvent to N Write receivers, with payloads of
// several sizes: events per second with a bounded number in flight, and the
// time from post to delivery at the last receiver (median, 99th percentile).
// Also counts the heap blocks the core takes per event.
#include "bus/dispatcher.h"
#include "host/dvrcore.h"
#include "threads/pt.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" void* __real_malloc(size_t size);

// operator new calls of the process (alloccount.cpp).
extern std::atomic<uint64_t> g_News;

namespace {

std::atomic<uint64_t> g_Mallocs{0}; // malloc calls of the core library

std::atomic<uint64_t> g_Delivered{0};
// Written by the dispatcher, read after it has gone quiet.
std::vector<uint64_t> g_Latencies;
size_t g_LatencyCount = 0;

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

int Receive(void* in, void*) {
    // Touch the payload as a receiver would.
    auto* write = static_cast<_WriteParmsIn*>(in);
    if (write->event.data != nullptr)
        benchmark::DoNotOptimize(*static_cast<volatile char*>(write->event.data));
    return 0;
}

int ReceiveLast(void* in, void* out) {
    Receive(in, out);
    auto* write = static_cast<_WriteParmsIn*>(in);
    uint64_t posted;
    std::memcpy(&posted, write->event.detail.bytes, sizeof posted);
    if (g_LatencyCount < g_Latencies.size())
        g_Latencies[g_LatencyCount++] = NowNs() - posted;
    g_Delivered.fetch_add(1, std::memory_order_release);
    return 0;
}

// A started core with N receivers; stopped when the object goes.
class CBench {
public:
    explicit CBench(int receivers) : m_Core(wxFileName("/tmp/x/vuDezova")) {
        m_Core.m_pTrigger = new pt::trigger(true, false);
        for (int i = 0; i < receivers; ++i) {
            PLUGININFO plugin;
            plugin.library = reinterpret_cast<wxDynamicLibrary*>(1); // never used
            plugin.write = i + 1 == receivers ? &ReceiveLast : &Receive;
            plugin.loadOut.id = 0x100 + static_cast<uint32_t>(i);
            plugin.loadOut.masks[0] = 0xFFFFFFFF;
            plugin.loadOut.wantsWriteEvents = 1;
            m_Core.m_Plugins.push_back(plugin);
        }
        m_Core.InitEventHandler();
    }
    ~CBench() {
        m_Core.CleanupEventHandler();
        m_Core.m_Plugins.clear(); // the dummy libraries are not to be closed
        m_Core.Stop();
    }

private:
    dvrcore m_Core;
};

void WaitDelivered(uint64_t count) {
    while (g_Delivered.load(std::memory_order_acquire) < count)
        std::this_thread::yield();
}

// window: events allowed in flight; 1 measures one event at a time.
void RunPosting(benchmark::State& state, uint64_t window) {
    const int receivers = static_cast<int>(state.range(0));
    const auto bytes = static_cast<uint32_t>(state.range(1));
    std::vector<char> payload(bytes, 'p');
    g_Latencies.assign(1u << 20, 0);
    g_LatencyCount = 0;
    g_Delivered = 0;
    CBench bench(receivers);

    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.length = bytes;
    event.data = bytes ? payload.data() : nullptr;
    event.sourceId = 0x999;
    event.classes = EVT_VIDEO;
    event.type = 0x42;
    _EventParmsOut out{sizeof out, 1, 0};

    uint64_t posted = 0;
    const uint64_t mallocs = g_Mallocs.load(), news = g_News.load();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint64_t now = NowNs();
        std::memcpy(event.detail.bytes, &now, sizeof now);
        FlatPluginEvent(&event, &out);
        if (out.result != EVR_OK) {
            state.SkipWithError("post refused");
            break;
        }
        ++posted;
        // Bounded in flight, so large payloads do not pile up in the queue.
        if (posted > window)
            WaitDelivered(posted - window);
    }
    WaitDelivered(posted);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const double events = static_cast<double>(std::max<uint64_t>(posted, 1));
    state.counters["events/s"] = static_cast<double>(posted) / seconds;
    state.counters["MB/s"] = static_cast<double>(posted) * bytes / seconds / 1e6;
    state.counters["malloc/ev"] = static_cast<double>(g_Mallocs.load() - mallocs) / events;
    state.counters["new/ev"] = static_cast<double>(g_News.load() - news) / events;
    std::vector<uint64_t> samples(g_Latencies.begin(),
                                  g_Latencies.begin() + static_cast<long>(g_LatencyCount));
    if (!samples.empty()) {
        auto percentile = [&](double p) {
            auto nth = samples.begin() + static_cast<long>(p * static_cast<double>(samples.size() - 1));
            std::nth_element(samples.begin(), nth, samples.end());
            return static_cast<double>(*nth) / 1000.0;
        };
        state.counters["p50_us"] = percentile(0.50);
        state.counters["p99_us"] = percentile(0.99);
    }
}

// Throughput: up to 64 events in flight.
void BM_PostThroughput(benchmark::State& state) { RunPosting(state, 64); }
// Latency of a lone event: the next is posted once the last was delivered.
void BM_PostLatency(benchmark::State& state) { RunPosting(state, 1); }

void Sizes(benchmark::internal::Benchmark* b) {
    for (int receivers : {1, 4, 16})
        for (int bytes : {0, 256, 64 << 10, 1 << 20})
            b->Args({receivers, bytes});
    b->ArgNames({"receivers", "bytes"})->UseRealTime()->MinTime(0.5);
}

BENCHMARK(BM_PostThroughput)->Apply(Sizes);
BENCHMARK(BM_PostLatency)->Apply(Sizes);

} // namespace

extern "C" void* __wrap_malloc(size_t size) {
    g_Mallocs.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(size);
}

BENCHMARK_MAIN();
