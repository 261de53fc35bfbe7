// The barrier pair on the kernel's expedited membarrier, or on one shared
// word.
#include "threads/barrier.h"

#include <cstdlib>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pt {

namespace detail {
std::atomic<bool> g_bExpedited{false};
std::atomic<unsigned> g_FenceWord{0};
} // namespace detail

namespace {

// The thread sanitizer cannot see the system's barrier.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

} // namespace

void PrepareBarriers() {
    static const bool s_bExpedited = !kSanitized &&
                                     Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
                                     Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
    detail::g_bExpedited.store(s_bExpedited, std::memory_order_relaxed);
}

void HeavyBarrier() {
    if (!detail::g_bExpedited.load(std::memory_order_relaxed)) {
        detail::g_FenceWord.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    // Once registered the command does not fail; if it ever did, hot threads
    // that rely on it would go unordered, which is worse than ending.
    if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
        std::abort();
}

} // namespace pt
