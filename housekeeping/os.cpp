// The real clock and memory probe, read on the scheduler thread.
#include "housekeeping/os.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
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
    const uint64_t bytes = static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return static_cast<unsigned long>(bytes > UINT32_MAX ? UINT32_MAX : bytes);
}

long COsServices::Now() { return static_cast<long>(std::time(nullptr)); }
unsigned long COsServices::ResidentBytes() { return GetHeapAllocatedBytes(); }

COsServices& DefaultOsServices() {
    static COsServices s_Os;
    return s_Os;
}
