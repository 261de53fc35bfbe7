// CPayloadPool; any thread (Trim: the scheduler's).
#include "bus/payloadpool.h"

#include "os/os.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::atomic<CPayloadWatch*> g_pWatch{nullptr};
thread_local bool t_bBacking = false;

constexpr size_t kHeader = CPayloadPool::kHeader;
// From this capacity up a copy's destination should be warm.
constexpr size_t kFreshFrom = 4096;
// Blocks too small to have pages of their own: a trim that frees this many
// bytes of them trims the whole heap.
constexpr size_t kTrimSmallFrom = size_t{1} << 20;
// Trims run once a second (the scheduler's): a whole trim at least once a
// minute.
constexpr uint32_t kWholeTrimRounds = 60;

constexpr size_t Capacity(uint32_t sizeClass) { return CPayloadPool::Capacity(sizeClass); }

uint32_t ClassOf(uint32_t length) {
    if (length <= Capacity(0))
        return 0;
    const int k = 63 - __builtin_clzll(uint64_t{length} - 1); // 2^k < length <= 2^(k+1)
    const uint64_t quarter = uint64_t{1} << (k - 2);
    const uint64_t steps = (uint64_t{length} - (uint64_t{1} << k) + quarter - 1) >> (k - 2);
    const uint64_t sizeClass = uint64_t(k - 8) * 4 + steps;
    return sizeClass < CPayloadPool::kDirect ? static_cast<uint32_t>(sizeClass)
                                             : CPayloadPool::kDirect;
}

// What a trim counts as freed: the block's room and header.
size_t BlockBytes(uint32_t sizeClass) { return kHeader + Capacity(sizeClass); }

size_t PageSize() {
    static const size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return page;
}

// Gives the whole pages of [memory, memory + bytes) back to the system, as
// a heap trim would once they are free, but none of anyone else's. The
// allocator keeps nothing of its own inside a block it handed out; what it
// writes there once the block is freed faults in a fresh page. Returns
// false when no page lies wholly inside.
bool DropPages(char* memory, size_t bytes) {
#ifdef __linux__
    const size_t page = PageSize();
    const uintptr_t from = (reinterpret_cast<uintptr_t>(memory) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(page - 1);
    if (to <= from)
        return false;
    return madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0;
#else
    (void)memory;
    (void)bytes;
    return false;
#endif
}

// The calling thread's cache slot; threads share slots past kSlots.
unsigned Slot() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned slot =
        next.fetch_add(1, std::memory_order_relaxed) % CPayloadPool::kSlots;
    return slot;
}

} // namespace

void CPayloadPool::SetWatch(CPayloadWatch* watch) { g_pWatch.store(watch); }

CPayloadPool::~CPayloadPool() { FreeIdle(); }

void CPayloadPool::SetOs(COsServices* os) {
    FreeIdle();
    m_pOs = os;
}

void CPayloadPool::FreeIdle() {
    size_t freed = 0;
    for (int c = 0; c < kClasses; ++c) {
        for (CPadded& slot : m_Caches) {
            TrimList(slot.given[c].exchange(nullptr), UINT32_MAX, freed);
            TrimList(std::exchange(slot.cache.lists[c], nullptr), UINT32_MAX, freed);
        }
    }
}

bool CPayloadPool::InBackingCall() { return t_bBacking; }

void* CPayloadPool::Allocate(size_t bytes) {
    t_bBacking = true;
    void* block = m_pOs ? m_pOs->Allocate(bytes) : std::malloc(bytes);
    t_bBacking = false;
    return block;
}

void CPayloadPool::Deallocate(void* block) {
    t_bBacking = true;
    if (m_pOs)
        m_pOs->Free(block);
    else
        std::free(block);
    t_bBacking = false;
}

CPayloadBlock* CPayloadPool::NewBlock(uint32_t sizeClass, size_t bytes) {
    constexpr size_t kAlign = alignof(CPayloadBlock);
    void* memory = Allocate(bytes);
    if (memory == nullptr)
        return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(memory) + kAlign - 1) & ~(kAlign - 1);
    CPayloadBlock* block = new (reinterpret_cast<void*>(at)) CPayloadBlock;
    block->sizeClass = sizeClass;
    block->shift = static_cast<uint32_t>(at - reinterpret_cast<uintptr_t>(memory));
    return block;
}

void CPayloadPool::FreeBlock(CPayloadBlock* block, bool dropPages) {
    char* memory = reinterpret_cast<char*>(block) - block->shift;
    const uint32_t sizeClass = block->sizeClass;
    block->~CPayloadBlock();
    if (dropPages)
        DropPages(memory, BackingBytes<size_t>(sizeClass, 0));
    Deallocate(memory);
}

CPayloadBlock* CPayloadPool::Take(uint32_t length, const void* source) {
    const uint32_t sizeClass = ClassOf(length);
    // A block the address space cannot hold (a 32-bit one) is refused as
    // malloc would refuse it, before any of its arithmetic can wrap.
    const size_t bytes = BackingBytes<size_t>(sizeClass, length);
    if (bytes == 0)
        return nullptr;
    CPayloadBlock* block = nullptr;
    const unsigned slot = Slot();
    if (sizeClass != kDirect) {
        CCache& cache = m_Caches[slot].cache;
        // Another thread on the same slot: this post takes a new block.
        if (!cache.busy.exchange(true, std::memory_order_acquire)) {
            CPayloadBlock*& list = cache.lists[sizeClass];
            std::atomic<CPayloadBlock*>& given = m_Caches[slot].given[sizeClass];
            // A large copy goes into the block given back last, still in the
            // caches (as a heap would hand it out), not into one that waited
            // at the end of a long list; small ones refill only when empty.
            if (list == nullptr) {
                list = given.exchange(nullptr, std::memory_order_acquire);
            } else if (Capacity(sizeClass) >= kFreshFrom &&
                       given.load(std::memory_order_relaxed) != nullptr) {
                if (CPayloadBlock* fresh = given.exchange(nullptr, std::memory_order_acquire)) {
                    CPayloadBlock* last = fresh;
                    while (CPayloadBlock* next = last->next.load(std::memory_order_relaxed))
                        last = next;
                    last->next.store(list, std::memory_order_relaxed);
                    list = fresh;
                }
            }
            if (list != nullptr) {
                block = list;
                list = block->next.load(std::memory_order_relaxed);
                // The next block's first line was last written by whoever
                // gave it back: asked for now, it is here by the next post.
                if (list != nullptr)
                    __builtin_prefetch(list, 1);
            }
            cache.busy.store(false, std::memory_order_release);
        }
    }
    if (block == nullptr && (block = NewBlock(sizeClass, bytes)) == nullptr)
        return nullptr;
    block->next.store(nullptr, std::memory_order_relaxed);
    block->slot = slot;
    block->payloadOffset = 0;
    if (length != 0) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(block);
        const uintptr_t first = base + kHeader;
        const uintptr_t payload = first + ((reinterpret_cast<uintptr_t>(source) - first) & 63);
        block->payloadOffset = static_cast<uint32_t>(payload - base);
        char* p = reinterpret_cast<char*>(payload);
        __builtin_memcpy(p - sizeof block, &block, sizeof block);
        if (CPayloadWatch* watch = g_pWatch.load(std::memory_order_acquire))
            watch->Taken(p, length);
    }
    return block;
}

void CPayloadPool::Give(CPayloadBlock* block) {
    if (block == nullptr)
        return;
    if (block->payloadOffset != 0)
        if (CPayloadWatch* watch = g_pWatch.load(std::memory_order_acquire))
            if (!watch->Given(Payload(block)))
                return;
    Release(block);
}

void CPayloadPool::Release(CPayloadBlock* block) {
    if (block->sizeClass == kDirect) {
        FreeBlock(block, false);
        return;
    }
    block->idleSince = m_Round.load(std::memory_order_relaxed);
    Push(block);
}

void CPayloadPool::Push(CPayloadBlock* block) {
    std::atomic<CPayloadBlock*>& head = m_Caches[block->slot].given[block->sizeClass];
    CPayloadBlock* top = head.load(std::memory_order_relaxed);
    do {
        block->next.store(top, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(top, block, std::memory_order_release,
                                         std::memory_order_relaxed));
}

CPayloadBlock* CPayloadPool::TrimList(CPayloadBlock* list, uint32_t round, size_t& small) {
    CPayloadBlock* kept = nullptr;
    while (list != nullptr) {
        CPayloadBlock* next = list->next.load(std::memory_order_relaxed);
        if (list->idleSince < round) {
            const bool whole = Capacity(list->sizeClass) >= 2 * PageSize();
            if (!whole)
                small += BlockBytes(list->sizeClass);
            FreeBlock(list, whole);
        } else {
            list->next.store(kept, std::memory_order_relaxed);
            kept = list;
        }
        list = next;
    }
    return kept;
}

void CPayloadPool::Trim() {
    const uint32_t round = m_Round.load(std::memory_order_relaxed);
    size_t small = 0; // freed in blocks without a whole page of their own
    for (CPadded& slot : m_Caches) {
        for (int c = 0; c < kClasses; ++c) {
            CPayloadBlock* kept =
                TrimList(slot.given[c].exchange(nullptr, std::memory_order_acquire), round, small);
            while (kept != nullptr) {
                CPayloadBlock* next = kept->next.load(std::memory_order_relaxed);
                Push(kept);
                kept = next;
            }
        }
    }
    for (CPadded& slot : m_Caches) {
        CCache& cache = slot.cache;
        if (cache.busy.exchange(true, std::memory_order_acquire))
            continue; // in use: its turn comes at the next trim
        for (int c = 0; c < kClasses; ++c)
            cache.lists[c] = TrimList(cache.lists[c], round, small);
        cache.busy.store(false, std::memory_order_release);
    }
    m_Round.store(round + 1, std::memory_order_relaxed);
    // Small blocks freed in the middle of the heap stay resident until it is
    // trimmed; a large one's pages were dropped as it went. A whole trim
    // also drops the pages other plugins freed and are about to reuse, so
    // it waits for a burst's worth, or a minute of trims: what plugins free
    // between live blocks (a muxer's fragment buffers) is otherwise never
    // given back, and the heaps grow by it for as long as they record.
    if (small >= kTrimSmallFrom || round % kWholeTrimRounds == 0) {
        if (m_pOs)
            m_pOs->TrimHeap();
        else
            DefaultOsServices().TrimHeap();
    }
}

size_t CPayloadPool::IdleBytes() {
    size_t bytes = 0;
    for (CPadded& slot : m_Caches) {
        for (int c = 0; c < kClasses; ++c) {
            CPayloadBlock* list = slot.given[c].exchange(nullptr, std::memory_order_acquire);
            while (list != nullptr) {
                CPayloadBlock* next = list->next.load(std::memory_order_relaxed);
                bytes += BlockBytes(list->sizeClass);
                Push(list);
                list = next;
            }
        }
    }
    for (CPadded& slot : m_Caches) {
        CCache& cache = slot.cache;
        if (cache.busy.exchange(true, std::memory_order_acquire))
            continue;
        for (int c = 0; c < kClasses; ++c)
            for (CPayloadBlock* b = cache.lists[c]; b != nullptr;
                 b = b->next.load(std::memory_order_relaxed))
                bytes += BlockBytes(b->sizeClass);
        cache.busy.store(false, std::memory_order_release);
    }
    return bytes;
}
