// The real clock and memory probe.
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
    return static_cast<unsigned long>(static_cast<uint32_t>(resident * sysconf(_SC_PAGESIZE)));
}

long COsServices::Now() { return static_cast<long>(std::time(nullptr)); }
unsigned long COsServices::ResidentBytes() { return GetHeapAllocatedBytes(); }

COsServices& DefaultOsServices() {
    static COsServices s_Os;
    return s_Os;
}
