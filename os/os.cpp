// The real services: the system clocks, /proc, malloc (aligned to 16) and
// free; the process's malloc thresholds (main thread, at start-up).
#include "os/os.h"

#include "os/clock.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

unsigned long GetHeapAllocatedBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long total = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &total, &resident) < 2)
        resident = 0;
    std::fclose(f);
    // A 32-bit figure, as on the appliance. Where more can be resident it
    // saturates rather than wraps, so a huge process never reads as small.
    const uint64_t bytes =
        static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return static_cast<unsigned long>(bytes > UINT32_MAX ? UINT32_MAX : bytes);
}

long COsServices::Now() { return ox::WallSeconds(); }
int64_t COsServices::NowMs() { return ox::MonotonicMs(); }
unsigned long COsServices::ResidentBytes() { return GetHeapAllocatedBytes(); }
void* COsServices::Allocate(size_t size) {
    // Plugins are told 16; malloc gives that wherever max_align_t has it,
    // and only 8 on 32-bit ARM.
    if constexpr (alignof(std::max_align_t) >= 16) {
        return std::malloc(size);
    } else {
        void* block = nullptr;
        return posix_memalign(&block, 16, size) == 0 ? block : nullptr;
    }
}
void COsServices::Free(void* block) { std::free(block); }
void COsServices::TrimHeap() {
#if defined(__GLIBC__)
    if constexpr (!ox::kSanitizerHeap)
        malloc_trim(0);
#endif
}
bool COsServices::MayStartThread(ThreadRole) { return true; }

COsServices& DefaultOsServices() {
    static COsServices s_Os;
    return s_Os;
}

namespace ox {

namespace {

// Set by the environment, which then has the last word: a tunable in
// GLIBC_TUNABLES or the older variable.
bool SetByEnvironment(const char* tunable, const char* variable) {
    if (std::getenv(variable) != nullptr)
        return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

} // namespace

bool TuneAllocator() {
#if defined(__GLIBC__)
    if constexpr (kSanitizerHeap)
        return true;
    bool ok = true;
    if (!SetByEnvironment("glibc.malloc.mmap_threshold=", "MALLOC_MMAP_THRESHOLD_"))
        ok = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
    if (!SetByEnvironment("glibc.malloc.trim_threshold=", "MALLOC_TRIM_THRESHOLD_"))
        ok = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1 && ok;
    return ok;
#else
    return true;
#endif
}

} // namespace ox
