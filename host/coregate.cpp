// The gate to the core; any thread.
#include "host/coregate.h"

#include <atomic>
#include <time.h>

namespace {

// Sequentially consistent throughout: a caller counts itself in before it
// looks at the core, the closer clears the core before it looks at the
// count, so one of them always sees the other.
std::atomic<dvrcore*> g_pOpen{nullptr};
std::atomic<uint64_t> g_Generation{0};
std::atomic<uint64_t> g_LastGeneration{0};
std::atomic<long> g_Inside{0};

} // namespace

namespace ox {

uint64_t OpenCoreGate(dvrcore* core) {
    const uint64_t generation = ++g_LastGeneration;
    g_Generation = generation;
    g_pOpen = core;
    return generation;
}

void CloseCoreGate(dvrcore* core) {
    dvrcore* expected = core;
    if (!g_pOpen.compare_exchange_strong(expected, nullptr))
        return;
    // A call inside is a short one: after Stop nothing in the bus waits.
    while (g_Inside.load() != 0) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

CCoreCall::CCoreCall(uint64_t generation) {
    ++g_Inside;
    dvrcore* core = g_pOpen.load();
    if (core != nullptr && (generation == 0 || g_Generation.load() == generation))
        m_pCore = core;
    else
        --g_Inside;
}

CCoreCall::~CCoreCall() {
    if (m_pCore != nullptr)
        --g_Inside;
}

} // namespace ox
