// The payload watch: the pool's watch and the link-time wrappers of malloc
// and free (any thread). Only the test program and the core library are
// wrapped, not shared libraries: exactly the payload copies the core makes,
// and the test's own. A shared library's malloc is not seen, yet header code
// compiled into the core may free what it gave (a wx conversion buffer), so
// a wrapped free of an address the watch last saw freed is not a double
// free: only the pool's own blocks, which nobody else can hand out while
// they are pooled, are checked for a second give-back. glibc and the
// AddressSanitizer build catch a second free of a malloc block.
#include "payloadwatch.h"

#include "bus/payloadpool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <unordered_map>

extern "C" void* __real_malloc(size_t size);
extern "C" int __real_posix_memalign(void** p, size_t alignment, size_t size);
extern "C" void __real_free(void* p);

namespace vdztest {
namespace {

// Never destroyed: free may still be called while the process exits.
struct CWatch {
    std::mutex mutex;
    std::vector<WatchRange> ranges;
    std::vector<WatchCounts> counts;         // one for each range
    std::unordered_map<void*, size_t> live;  // block -> range
    std::unordered_map<void*, size_t> given; // pool copies given back, not taken again
    pthread_t marker{};
    bool marking = false;
};
CWatch* g_pWatch = new CWatch;
std::atomic<bool> g_bWatching{false};
// Set while the watch itself allocates, which it must not count.
thread_local bool t_bInWatch = false;

// The index of the range of a length, or ranges.size().
size_t RangeOf(const CWatch& watch, size_t length) {
    size_t i = 0;
    while (i < watch.ranges.size() &&
           (length < watch.ranges[i].min || length >= watch.ranges[i].min + watch.ranges[i].span))
        ++i;
    return i;
}

// A block of size handed out at p (malloc, or a payload copy of the pool).
void NoteTaken(void* p, size_t size) {
    if (p == nullptr || CPayloadPool::InBackingCall() ||
        !g_bWatching.load(std::memory_order_relaxed) || t_bInWatch)
        return;
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    g_pWatch->given.erase(p);
    const size_t range = RangeOf(*g_pWatch, size);
    if (range < g_pWatch->ranges.size()) {
        g_pWatch->live.emplace(p, range);
        WatchCounts& counts = g_pWatch->counts[range];
        ++counts.allocs;
        counts.live = counts.allocs - counts.frees;
        counts.peakLive = std::max(counts.peakLive, counts.live);
    }
    t_bInWatch = false;
}

// False for a pool copy given back twice, which must not be passed on.
bool NoteGiven(void* p, bool pooled) {
    if (p == nullptr || CPayloadPool::InBackingCall() ||
        !g_bWatching.load(std::memory_order_relaxed) || t_bInWatch)
        return true;
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    bool pass = true;
    if (auto it = g_pWatch->live.find(p); it != g_pWatch->live.end()) {
        WatchCounts& counts = g_pWatch->counts[it->second];
        ++counts.frees;
        counts.live = counts.allocs - counts.frees;
        if (g_pWatch->marking && pthread_equal(g_pWatch->marker, pthread_self()))
            ++counts.freesMarked;
        if (pooled)
            g_pWatch->given.emplace(p, it->second);
        g_pWatch->live.erase(it);
    } else if (auto gone = g_pWatch->given.find(p); pooled && gone != g_pWatch->given.end()) {
        ++g_pWatch->counts[gone->second].doubleFrees;
        pass = false;
    }
    t_bInWatch = false;
    return pass;
}

// Payload copies come from the core's pool, not from malloc.
class CPoolWatch : public CPayloadWatch {
public:
    CPoolWatch() { CPayloadPool::SetWatch(this); }
    void Taken(void* payload, size_t length) override { NoteTaken(payload, length); }
    bool Given(void* payload) override { return NoteGiven(payload, true); }
};
CPoolWatch* g_pPoolWatch = new CPoolWatch; // never destroyed, like the watch

} // namespace

void Watch(const std::vector<WatchRange>& ranges) {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    g_pWatch->ranges = ranges;
    g_pWatch->counts.assign(ranges.size(), WatchCounts{});
    g_pWatch->live.clear();
    g_pWatch->given.clear();
    g_pWatch->marking = false;
    t_bInWatch = false;
    g_bWatching = !ranges.empty();
}

void WatchAlso(WatchRange range) {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    const bool covered =
        std::any_of(g_pWatch->ranges.begin(), g_pWatch->ranges.end(), [&](const WatchRange& r) {
            return range.min >= r.min && range.min + range.span <= r.min + r.span;
        });
    if (!covered) {
        g_pWatch->ranges.push_back(range);
        g_pWatch->counts.emplace_back();
    }
    t_bInWatch = false;
    g_bWatching = true;
}

void Unwatch() {
    g_bWatching = false;
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    g_pWatch->live.clear();
    g_pWatch->given.clear();
    t_bInWatch = false;
}

WatchCounts Watched(size_t range) {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    return range < g_pWatch->counts.size() ? g_pWatch->counts[range] : WatchCounts{};
}

WatchCounts WatchedAll() {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    WatchCounts all;
    for (const WatchCounts& c : g_pWatch->counts) {
        all.allocs += c.allocs;
        all.frees += c.frees;
        all.doubleFrees += c.doubleFrees;
        all.freesMarked += c.freesMarked;
        all.live += c.live;
        all.peakLive = std::max(all.peakLive, c.peakLive);
    }
    return all;
}

void MarkFrees(bool on) {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    g_pWatch->marker = pthread_self();
    g_pWatch->marking = on;
}

} // namespace vdztest

extern "C" void* __wrap_malloc(size_t size) {
    void* p = __real_malloc(size);
    if (p != nullptr)
        vdztest::NoteTaken(p, size);
    return p;
}

// Where malloc aligns to less than 16 (32-bit ARM), the core takes its
// copies aligned.
extern "C" int __wrap_posix_memalign(void** p, size_t alignment, size_t size) {
    const int result = __real_posix_memalign(p, alignment, size);
    if (result == 0)
        vdztest::NoteTaken(*p, size);
    return result;
}

extern "C" void __wrap_free(void* p) {
    if (vdztest::NoteGiven(p, false))
        __real_free(p);
}
