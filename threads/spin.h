// SpinFor: a short, bounded busy wait for a condition that another thread
// is about to make true, before falling back to a sleeping wait. Any thread.
#pragma once

#include "os/clock.h"

#include <cstdint>

namespace pt {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// True as soon as done() holds, false once about ns nanoseconds passed.
template <class Done> bool SpinFor(Done done, uint64_t ns) {
    const uint64_t start = ox::MonotonicNs();
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (done())
                return true;
            CpuRelax();
        }
        if (ox::MonotonicNs() - start >= ns)
            return done();
    }
}

} // namespace pt
