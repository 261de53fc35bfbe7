// The clocks of the core: one monotonic clock for every duration, deadline
// and spin, and the wall clock in seconds. Inline, since the dispatcher's
// spin reads the monotonic one between posts. Any thread.
#pragma once

#include <cstdint>
#include <time.h>

namespace ox {

// Nanoseconds of a clock that never steps back.
inline uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Milliseconds of the same clock.
inline int64_t MonotonicMs() { return static_cast<int64_t>(MonotonicNs() / 1000000u); }

// Seconds since the epoch, as time() gives them.
inline long WallSeconds() { return static_cast<long>(time(nullptr)); }

} // namespace ox
