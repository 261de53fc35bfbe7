// A barrier pair for a hot path that must stay cheap and a rare path that
// must still see it in order: the hot thread stores, calls LightBarrier and
// loads; the rare thread stores, calls HeavyBarrier and loads; one of them
// always sees the other's store. Where the system offers a process-wide
// barrier, LightBarrier costs nothing at run time and HeavyBarrier a system
// call; elsewhere (and under the thread sanitizer) both are full barriers.
// Any thread.
#pragma once

#include <atomic>

namespace pt {

namespace detail {
extern std::atomic<bool> g_bExpedited;
// Without the system's barrier both sides change this word: read-modify-
// writes of one word are ordered, as a thread sanitizer also sees.
extern std::atomic<unsigned> g_FenceWord;
} // namespace detail

// Chooses the kind once, before the first hot thread relies on it; later
// calls do nothing.
void PrepareBarriers();

inline void LightBarrier() {
    if (detail::g_bExpedited.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        detail::g_FenceWord.fetch_add(1, std::memory_order_seq_cst);
}

void HeavyBarrier();

} // namespace pt
