// Counts every heap allocation of the process, the plugins' and libzmq's
// included: malloc and its relatives are defined here, exported, and
// forward to the C library. Striped counters keep the count itself from
// becoming a shared hot spot. Any thread.
#include "probe.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <errno.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

constexpr unsigned kStripes = 64;
struct alignas(64) CStripe {
    std::atomic<uint64_t> count{0};
};
CStripe g_Stripes[kStripes];
std::atomic<unsigned> g_NextStripe{0};
thread_local unsigned t_Stripe = ~0u;

inline void Count() {
    if (t_Stripe == ~0u)
        t_Stripe = g_NextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    g_Stripes[t_Stripe].count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

uint64_t bench::Allocations() {
    uint64_t total = 0;
    for (const CStripe& s : g_Stripes)
        total += s.count.load(std::memory_order_relaxed);
    return total;
}

extern "C" {
__attribute__((visibility("default"))) void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
    Count();
    return __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }
__attribute__((visibility("default"))) void* memalign(size_t align, size_t n) {
    Count();
    return __libc_memalign(align, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t n) {
    Count();
    return __libc_memalign(align, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** p, size_t align, size_t n) {
    Count();
    void* block = __libc_memalign(align, n);
    if (block == nullptr)
        return ENOMEM;
    *p = block;
    return 0;
}
}
