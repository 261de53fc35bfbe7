// The gate to the core; any thread.
#include "bus/coregate.h"

#include <atomic>
#include <time.h>

namespace {

// Sequentially consistent throughout: a caller counts itself in before it
// looks at the core, the closer clears the core before it looks at the
// counts, so one of them always sees the other.
// Read by every call, written only at open and close: on a line of their own.
struct alignas(64) COpen {
    std::atomic<CEventBus*> core{nullptr};
    std::atomic<uint64_t> generation{0};
};
COpen g_Open;
std::atomic<uint64_t> g_LastGeneration{0};

// The count of calls inside, spread over lines so that threads posting at
// once do not all write one line twice a call; a thread keeps its shard.
constexpr unsigned kShards = 16;
struct alignas(64) CShard {
    std::atomic<long> inside{0};
};
CShard g_Inside[kShards];
std::atomic<unsigned> g_NextShard{0};

std::atomic<long>& Inside() {
    thread_local std::atomic<long>* t_pInside =
        &g_Inside[g_NextShard.fetch_add(1, std::memory_order_relaxed) % kShards].inside;
    return *t_pInside;
}

bool AnyInside() {
    for (CShard& shard : g_Inside)
        if (shard.inside.load() != 0)
            return true;
    return false;
}

// True when core, read from the gate, may be called by a caller of
// generation (0: any).
bool Admits(CEventBus* core, uint64_t generation) {
    return core != nullptr && (generation == 0 || g_Open.generation.load() == generation);
}

} // namespace

namespace ox {

long CallsInside() {
    long inside = 0;
    for (CShard& shard : g_Inside)
        inside += shard.inside.load();
    return inside;
}

uint64_t OpenCoreGate(CEventBus* core) {
    const uint64_t generation = ++g_LastGeneration;
    g_Open.generation = generation;
    g_Open.core = core;
    return generation;
}

void CloseCoreGate(CEventBus* core) {
    CEventBus* expected = core;
    if (!g_Open.core.compare_exchange_strong(expected, nullptr))
        return;
    // A call inside is a short one: after Stop nothing in the bus waits. A
    // call counted in after the core was cleared leaves without it.
    while (AnyInside()) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

CCoreCall::CCoreCall(uint64_t generation) : m_pInside(&Inside()) {
    // A caller that finds the gate closed leaves without counting in, so
    // callers that keep trying after a close never hold up the closer; one
    // that found it open counts in and looks again.
    if (!Admits(g_Open.core.load(), generation))
        return;
    ++*m_pInside;
    CEventBus* core = g_Open.core.load();
    if (Admits(core, generation))
        m_pCore = core;
    else
        --*m_pInside;
}

CCoreCall::~CCoreCall() {
    if (m_pCore != nullptr)
        --*m_pInside;
}

} // namespace ox
