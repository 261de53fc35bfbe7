// The benchmark's plugins, one source built in three roles:
//   BENCH_PRODUCER  a worker thread that posts the run's events through the
//                   core's callback (the producer loop of benchshared.h);
//   BENCH_CONSUMER  takes the events through Write; in the appliance mix
//                   consumer 0 keeps each payload and releases it 5 ms later
//                   from a thread of its own;
//   BENCH_REPLIER   serves a request with paced replies on its Read thread.
// Copies under different file names are separate instances; each takes the
// next index of its role from the program's shared state at Load.
#include "benchshared.h"
#include "vudezova-plugin.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bench::CRunShared* g_pShared;
PluginEventFn g_pPost;
uint32_t g_Id;
[[maybe_unused]] int g_Index;

constexpr uint32_t kEventType = 0x10;

[[maybe_unused]] int PostEvent(const char* buffer, uint32_t bytes, uint64_t stamp,
                               uint32_t replyKey) {
    _EventParmsIn ev;
    std::memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    ev.length = bytes;
    ev.data = bytes ? const_cast<char*>(buffer) : nullptr;
    ev.sourceId = g_Id;
    ev.replyKey = replyKey;
    ev.classes = EVT_VIDEO;
    ev.type = kEventType;
    std::memcpy(ev.detail.bytes, &stamp, sizeof stamp);
    _EventParmsOut out{sizeof out, 1, 0};
    g_pPost(&ev, &out);
    return out.result;
}

#ifdef BENCH_CONSUMER
// Consumer 0 of the mix: payloads kept and their due release times.
struct CReleaser {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::pair<void*, uint64_t>> kept; // guarded by mutex
    bool closing = false;                        // guarded by mutex
    std::thread thread;

    void Release(void* payload) {
        _EventParmsIn ev;
        std::memset(&ev, 0, sizeof ev);
        ev.size = sizeof ev;
        ev.version = 1;
        ev.data = payload;
        ev.sourceId = g_Id;
        ev.classes = EVT_RELEASE;
        _EventParmsOut out{sizeof out, 1, 0};
        g_pPost(&ev, &out);
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cond.wait(lock, [&] { return closing || !kept.empty(); });
            if (kept.empty())
                return;
            auto [payload, due] = kept.front();
            if (!closing && bench::NowNs() < due) {
                cond.wait_for(lock, std::chrono::nanoseconds(due - bench::NowNs()));
                continue;
            }
            kept.pop_front();
            lock.unlock();
            Release(payload);
            lock.lock();
        }
    }
};
CReleaser* g_pReleaser;
#endif

} // namespace

BENCH_EXPORT int Load(void* pin, void* pout) {
    auto* in = static_cast<_LoadParmsIn*>(pin);
    auto* out = static_cast<_LoadParmsOut*>(pout);
    g_pShared = VdzBenchShared();
    g_pPost = in->eventCallback;
#if defined(BENCH_PRODUCER)
    g_Index = g_pShared->nextProducer.fetch_add(1);
    g_Id = 0x21000u + static_cast<uint32_t>(g_Index);
    out->wantsWorkerThread = 1;
#elif defined(BENCH_CONSUMER)
    g_Index = g_pShared->nextConsumer.fetch_add(1);
    g_Id = 0x31000u + static_cast<uint32_t>(g_Index);
    out->wantsWriteEvents = 1;
    out->masks[0] = 0xFFFFFFFFu;
    if (g_Index == 0) {
        g_pReleaser = new CReleaser;
        g_pReleaser->thread = std::thread([] { g_pReleaser->Run(); });
    }
#elif defined(BENCH_REPLIER)
    g_Id = 0x41000u;
    out->wantsAsyncReader = 1;
    out->masks[1] = 0xFFFFFFFFu;
#endif
    out->id = g_Id;
    return 0;
}

BENCH_EXPORT int Unload(void*, void*) { return 0; }
BENCH_EXPORT int Open(void*, void*) { return 0; }

BENCH_EXPORT int Close(void*, void*) {
#ifdef BENCH_CONSUMER
    if (g_pReleaser) {
        {
            std::lock_guard<std::mutex> lock(g_pReleaser->mutex);
            g_pReleaser->closing = true;
        }
        g_pReleaser->cond.notify_one();
        g_pReleaser->thread.join();
        delete g_pReleaser;
        g_pReleaser = nullptr;
    }
#endif
    return 0;
}

BENCH_EXPORT int IOCTL(void* pin, void*) {
#ifdef BENCH_PRODUCER
    auto* in = static_cast<_IOCTLParmsIn*>(pin);
    if (in->code != IOCTL_CODE_WORKER)
        return 0;
    char* buffer = static_cast<char*>(std::malloc(bench::kMaxPayload));
    std::memset(buffer, 'p', bench::kMaxPayload);
    bench::CRunShared& s = *g_pShared;
    uint64_t seen = s.Enter();
    while (s.AwaitRun(seen)) {
        if (g_Index >= s.work.producers || s.work.kind == bench::EKind::Reply)
            continue;
        bench::Produce(s, g_Index, buffer, [](const char* b, uint32_t n, uint64_t stamp) {
            PostEvent(b, n, stamp, 0);
        });
        s.producersDone.fetch_add(1);
    }
    std::free(buffer);
#else
    (void)pin;
#endif
    return 0;
}

BENCH_EXPORT int Write(void* pin, void* pout) {
#ifdef BENCH_CONSUMER
    auto* in = static_cast<_WriteParmsIn*>(pin);
    auto* out = static_cast<_WriteParmsOut*>(pout);
    const _EventFields& ev = in->event;
    if (ev.sourceId < 0x21000u || ev.sourceId > 0x41000u || g_Index >= g_pShared->work.consumers)
        return 0;
    uint64_t stamp;
    if (ev.length >= bench::kStampBytes)
        std::memcpy(&stamp, ev.data, sizeof stamp);
    else
        std::memcpy(&stamp, ev.detail.bytes, sizeof stamp);
    g_pShared->Deliver(g_Index, stamp);
    if (g_pReleaser && ev.data && g_pShared->work.kind == bench::EKind::Mix) {
        out->keep = 1;
        {
            std::lock_guard<std::mutex> lock(g_pReleaser->mutex);
            g_pReleaser->kept.emplace_back(ev.data, bench::NowNs() + 5000000u);
        }
        g_pReleaser->cond.notify_one();
    }
#else
    (void)pin;
    (void)pout;
#endif
    return 0;
}

BENCH_EXPORT int Read(void* pin, void*) {
#ifdef BENCH_REPLIER
    auto* in = static_cast<_ReadParmsIn*>(pin);
    if (in->replyKey == 0)
        return 0; // the asynchronous reader has nothing to do
    bench::CRunShared& s = *g_pShared;
    char* buffer = static_cast<char*>(std::malloc(s.work.replyBytes));
    std::memset(buffer, 'r', s.work.replyBytes);
    // Each reply waits in the core until the previous one has been retired.
    for (int i = 0; i < s.work.replies; ++i) {
        const uint64_t stamp = bench::NowNs();
        std::memcpy(buffer, &stamp, sizeof stamp);
        s.posted.fetch_add(1);
        if (PostEvent(buffer, s.work.replyBytes, stamp, in->replyKey) != EVR_OK)
            s.posted.fetch_sub(1);
    }
    std::free(buffer);
    s.producersDone.fetch_add(1);
#else
    (void)pin;
#endif
    return 0;
}
