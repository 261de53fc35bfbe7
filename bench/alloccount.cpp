// Counts every operator new of the benchmark process: the reference
// counter's entries and any other block the bus would take per event.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// Not counted as the core's malloc calls: malloc is wrapped in this program.
extern "C" void* __real_malloc(size_t size);

std::atomic<uint64_t> g_News{0};

void* operator new(size_t size) {
    g_News.fetch_add(1, std::memory_order_relaxed);
    if (void* p = __real_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
