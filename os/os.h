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
    // Gives the free pages inside the heaps back to the system
    // (malloc_trim); nothing where a sanitizer's allocator holds the heap.
    virtual void TrimHeap();

    // Asked before each thread the core creates (a plugin's, the
    // dispatcher, the scheduler); false fails the creation as if the system
    // had refused it. Always true by default.
    virtual bool MayStartThread(ThreadRole role);
};

// The real services, shared by every core that has no others.
COsServices& DefaultOsServices();

namespace ox {

// The process's malloc thresholds, which only the core may choose. Blocks
// from kMmapThreshold up are mapped on their own, always: glibc would raise
// the threshold to the largest such block freed, and from then on serve
// them from the heaps, where a few live blocks hold freed megabytes (a
// stream probe's pictures, at every reconnect). A heap's free top is given
// back above kTrimThreshold, as glibc does while the threshold is fixed. A
// threshold that the environment sets (GLIBC_TUNABLES,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) stays as it is. Main
// thread, at start-up, before any plugin loads or thread starts; a forked
// daemon inherits them. False when malloc refused one.
bool TuneAllocator();
// A sanitizer's allocator holds the heap: glibc's settings do not reach it.
// Clang says so only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerHeap = true;
#else
inline constexpr bool kSanitizerHeap = false;
#endif
#else
inline constexpr bool kSanitizerHeap = false;
#endif
inline constexpr size_t kMmapThreshold = size_t{128} << 10;
inline constexpr size_t kTrimThreshold = size_t{128} << 10;

} // namespace ox
