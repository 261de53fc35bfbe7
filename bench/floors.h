// The machine's floors (floors.cpp); main thread.
#pragma once

#include "benchshared.h"

#include <cstddef>

namespace bench {

// memcpy of blocks of the given size between memory no cache holds.
double ColdMemcpyBytesPerSecond(size_t bytes, double seconds);
// malloc on this thread, free on another: nanoseconds per pair.
double CrossThreadMallocFreeNs(size_t bytes, double seconds);
// Latency from notify to the sleeping waiter running, for wakes at 10 kHz.
CHistogram CondvarWake(int wakes);

} // namespace bench
