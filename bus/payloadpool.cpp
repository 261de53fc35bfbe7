// CPayloadPool; any thread (Trim: the scheduler's).
#include "bus/payloadpool.h"

#include "os/os.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::atomic<CPayloadWatch*> g_pWatch{nullptr};
thread_local bool t_bBacking = false;

// Room before the payload: the header and the pointer back to it.
constexpr size_t kHeader = (sizeof(CPayloadBlock) + 15) / 16 * 16 + sizeof(CPayloadBlock*);
// A destination 1 to 63 bytes past its source's offset within a page makes
// some CPUs' string copy run many times slower; one at the same offset
// modulo 64 never is. This is the room that placement needs.
constexpr size_t kPlacement = 63;

constexpr size_t Capacity(uint32_t sizeClass);
// From this capacity up a copy's destination should be warm.
constexpr size_t kFreshFrom = 4096;

constexpr size_t Capacity(uint32_t sizeClass) {
    return (sizeClass % 2 ? size_t{384} : size_t{256}) << (sizeClass / 2);
}

uint32_t ClassOf(size_t need) {
    if (need <= 256)
        return 0;
    const int k = 63 - __builtin_clzll(static_cast<unsigned long long>(need - 1)); // 2^k < need
    const uint32_t j = static_cast<uint32_t>(k - 8);
    const uint32_t sizeClass = need <= (size_t{3} << (k - 1)) ? 2 * j + 1 : 2 * j + 2;
    return sizeClass < CPayloadPool::kDirect ? sizeClass : CPayloadPool::kDirect;
}

size_t BlockBytes(uint32_t sizeClass, size_t need) {
    return kHeader + (sizeClass == CPayloadPool::kDirect ? need : Capacity(sizeClass));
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

CPayloadBlock* CPayloadPool::NewBlock(uint32_t sizeClass, uint32_t length) {
    constexpr size_t kAlign = alignof(CPayloadBlock);
    void* memory = Allocate(BlockBytes(sizeClass, size_t{length} + kPlacement) + kAlign - 1);
    if (memory == nullptr)
        return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(memory) + kAlign - 1) & ~(kAlign - 1);
    CPayloadBlock* block = new (reinterpret_cast<void*>(at)) CPayloadBlock;
    block->sizeClass = sizeClass;
    block->shift = static_cast<uint32_t>(at - reinterpret_cast<uintptr_t>(memory));
    return block;
}

void CPayloadPool::FreeBlock(CPayloadBlock* block) {
    char* memory = reinterpret_cast<char*>(block) - block->shift;
    block->~CPayloadBlock();
    Deallocate(memory);
}

CPayloadBlock* CPayloadPool::Take(uint32_t length, const void* source) {
    // A length the address space cannot hold (a 32-bit one) is refused as
    // malloc would refuse it, before any size arithmetic can wrap.
    if (uint64_t{length} > uint64_t{SIZE_MAX} - kHeader - kPlacement)
        return nullptr;
    const size_t need = length ? size_t{length} + kPlacement : 0;
    const uint32_t sizeClass = ClassOf(need);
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
    if (block == nullptr && (block = NewBlock(sizeClass, length)) == nullptr)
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
        FreeBlock(block);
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

CPayloadBlock* CPayloadPool::TrimList(CPayloadBlock* list, uint32_t round, size_t& freed) {
    CPayloadBlock* kept = nullptr;
    while (list != nullptr) {
        CPayloadBlock* next = list->next.load(std::memory_order_relaxed);
        if (list->idleSince < round) {
            freed += BlockBytes(list->sizeClass, 0);
            FreeBlock(list);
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
    size_t freed = 0;
    for (CPadded& slot : m_Caches) {
        for (int c = 0; c < kClasses; ++c) {
            CPayloadBlock* kept =
                TrimList(slot.given[c].exchange(nullptr, std::memory_order_acquire), round, freed);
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
            cache.lists[c] = TrimList(cache.lists[c], round, freed);
        cache.busy.store(false, std::memory_order_release);
    }
    m_Round.store(round + 1, std::memory_order_relaxed);
#ifdef __GLIBC__
    // Freed blocks in the middle of the heap stay resident until trimmed.
    if (freed >= (size_t{1} << 20))
        malloc_trim(0);
#endif
}

size_t CPayloadPool::IdleBytes() {
    size_t bytes = 0;
    for (CPadded& slot : m_Caches) {
        for (int c = 0; c < kClasses; ++c) {
            CPayloadBlock* list = slot.given[c].exchange(nullptr, std::memory_order_acquire);
            while (list != nullptr) {
                CPayloadBlock* next = list->next.load(std::memory_order_relaxed);
                bytes += BlockBytes(list->sizeClass, 0);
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
                bytes += BlockBytes(b->sizeClass, 0);
        cache.busy.store(false, std::memory_order_release);
    }
    return bytes;
}
