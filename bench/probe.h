// Process figures for the benchmark: CPU time, context switches, resident
// memory and its peak, heap allocations. Main thread.
#pragma once

#include <cstdint>

namespace bench {

struct CUsage {
    double user = 0, sys = 0; // seconds
    long voluntary = 0;       // voluntary context switches
};

CUsage Usage();
long ResidentKb();
long PeakResidentKb();
// Starts a new peak (Linux clear_refs); false when the kernel refuses.
bool ResetPeak();
uint64_t Allocations();

} // namespace bench
