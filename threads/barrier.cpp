// The barrier pair on the kernel's expedited membarrier, or on fences.
#include "threads/barrier.h"

#include <cstdlib>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pt {

namespace detail {
std::atomic<bool> g_bExpedited{false};
}

namespace {

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

} // namespace

void PrepareBarriers() {
    static const bool s_bExpedited = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
                                     Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
    detail::g_bExpedited.store(s_bExpedited, std::memory_order_relaxed);
}

void HeavyBarrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!detail::g_bExpedited.load(std::memory_order_relaxed))
        return;
    // Once registered the command does not fail; if it ever did, hot threads
    // that rely on it would go unordered, which is worse than ending.
    if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
        std::abort();
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace pt
