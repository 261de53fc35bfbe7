// COsServices: the core's one seam to the OS. The clock, the memory probe,
// the allocator of the core's payload copies and the permission to start a
// thread all come through it, so tests, the benchmark and fault
// injection replace them in one place. Called from any thread: the scheduler
// (clock, probe), the main thread (load and open timings), posting threads,
// the dispatcher and plugin threads (allocator, thread start).
#pragma once

#include <cstddef>
#include <cstdint>

// Resident bytes of this process from /proc/self/statm; 0 when unreadable.
unsigned long GetHeapAllocatedBytes();

// The threads the core starts, as MayStartThread is asked for them.
enum class ThreadRole { kPlugin, kDispatcher, kScheduler };

class COsServices {
public:
    virtual ~COsServices() = default;

    // Seconds since the epoch, as time() gives them.
    virtual long Now();
    // Milliseconds of a clock that never steps back, for durations.
    virtual int64_t NowMs();

    // The memory probe; GetHeapAllocatedBytes by default.
    virtual unsigned long ResidentBytes();

    // Every payload copy the core makes and frees: posted events, the
    // private copies of plugin threads. Allocate may return null (the post
    // or the thread is refused); Free takes what Allocate gave, or null.
    // Blocks are aligned to at least 16 bytes: a Read thread's private copy
    // is handed to the plugin as it is. malloc (posix_memalign where malloc
    // aligns to less) and free by default.
    virtual void* Allocate(size_t size);
    virtual void Free(void* block);

    // Asked before each thread the core creates (a plugin's, the
    // dispatcher, the scheduler); false fails the creation as if the system
    // had refused it. Always true by default.
    virtual bool MayStartThread(ThreadRole role);
};

// The real services, shared by every core that has no others.
COsServices& DefaultOsServices();

namespace ox {

// The process's malloc thresholds, which only the core may choose: blocks
// from kMmapThreshold up mapped on their own, so that their memory goes back
// when they are freed, and up to kTrimThreshold of a heap's free top kept,
// so that a buffer freed and grown again each time (a muxer's fragment)
// does not fault its pages in afresh. A threshold that the environment sets
// (GLIBC_TUNABLES, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) is left
// as it is. Main thread, at start-up, before any plugin loads or thread
// starts; a forked daemon inherits them. False when malloc refused one.
bool TuneAllocator();
// glibc takes no mmap threshold above 512 KiB on a 32-bit target.
inline constexpr size_t kMmapThreshold = sizeof(void*) >= 8 ? size_t{4} << 20 : size_t{512} << 10;
inline constexpr size_t kTrimThreshold = size_t{8} << 20;

} // namespace ox
