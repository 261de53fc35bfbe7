// CPayloadPool: the memory of the core's queued records and payload copies.
// Each post takes one block: the record while it is queued, then the copy
// of its payload until the last holder lets go. Blocks of a few size
// classes are reused without a lock: a poster takes one from the cache of
// its thread's slot, which refills from the slot's list of given-back
// blocks of that class in one exchange; whoever gives a block back (the
// dispatcher, a releasing thread) pushes it onto the list of the slot that
// took it with one compare-and-swap.
// Trim frees blocks idle since the trim before, so the memory of a burst
// goes back to the system: the pages of each block it frees are dropped
// first, so what plugins freed around them stays theirs to reuse. Take
// and Give on any thread; Trim on one thread at a time (the scheduler's).
#pragma once

#include "plugin-api/vudezova-plugin.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

class COsServices;

// On a line of its own: what the dispatcher reads of a block and what a
// poster writes next time are then the same few lines, the pool's fields
// and the record's head on the first, a short detail on the second.
struct alignas(64) CPayloadBlock {
    std::atomic<CPayloadBlock*> next{nullptr}; // free list, or the posted stack
    uint32_t sizeClass = 0;
    uint32_t payloadOffset = 0; // from the block's start; 0: none
    uint32_t idleSince = 0;     // trim round when given back
    uint32_t shift = 0;         // from the memory allocated to the block
    uint32_t slot = 0;          // the cache slot it goes back to
    // Bytes of event.detail up to the last non-zero one (rounded up to 8);
    // the rest is zero.
    uint32_t detailBytes = EVT_DETAIL_SIZE;
    _EventParmsIn event{}; // the record while it is queued

    // Sets event, and what of its detail a reader needs.
    void SetRecord(const _EventParmsIn& record) {
        event = record;
        uint32_t words = EVT_DETAIL_SIZE / 8;
        uint64_t word = 0;
        while (words > 0 &&
               (__builtin_memcpy(&word, record.detail.bytes + (words - 1) * 8, 8), word == 0))
            --words;
        detailBytes = words * 8;
    }
    // The record, reading no more of it than the detail needs.
    _EventParmsIn Record() const {
        constexpr size_t kHead = offsetof(_EventParmsIn, detail);
        _EventParmsIn record;
        __builtin_memcpy(&record, &event, kHead + detailBytes);
        __builtin_memset(record.detail.bytes + detailBytes, 0, EVT_DETAIL_SIZE - detailBytes);
        return record;
    }
};
static_assert(EVT_DETAIL_SIZE % 8 == 0);

// Tests: told of every payload copy the core takes and gives back. Given
// returns false for a copy given back twice, which is then not reused.
class CPayloadWatch {
public:
    virtual ~CPayloadWatch() = default;
    virtual void Taken(void* payload, size_t length) = 0;
    virtual bool Given(void* payload) = 0;
};

class CPayloadPool {
public:
    // Backing blocks come from the services' allocator (null: malloc).
    explicit CPayloadPool(COsServices* os = nullptr) : m_pOs(os) {}
    // Idle blocks are freed; blocks still out are their holders' to give.
    ~CPayloadPool();
    CPayloadPool(const CPayloadPool&) = delete;
    CPayloadPool& operator=(const CPayloadPool&) = delete;

    // While no block is out: the idle ones go back to the old allocator.
    void SetOs(COsServices* os);
    // Tests only; null ends the watch. Process-wide, as the tests' own.
    static void SetWatch(CPayloadWatch* watch);
    // True on a thread inside the pool's own allocation or free of a
    // backing block, which a malloc watch must not take for a copy.
    static bool InBackingCall();

    // A block with room for length payload bytes (none for 0), placed so
    // that a copy from source never runs into the slow path of a
    // destination just past the source's offset within a page; null when
    // no memory is left.
    CPayloadBlock* Take(uint32_t length, const void* source);
    static char* Payload(CPayloadBlock* block) {
        return block->payloadOffset ? reinterpret_cast<char*>(block) + block->payloadOffset
                                    : nullptr;
    }
    // The block of a payload that Payload gave.
    static CPayloadBlock* BlockOf(char* payload) {
        CPayloadBlock* block;
        __builtin_memcpy(&block, payload - sizeof block, sizeof block);
        return block;
    }
    void Give(CPayloadBlock* block);
    // Frees the blocks idle since the last call; for the scheduler's tick.
    void Trim();
    // Bytes of the blocks now idle in the pool, for tests.
    size_t IdleBytes();

    // Payload room by class, in quarter steps: 256 B, 320 B, 384 B, 448 B,
    // 512 B, 640 B ... 1 MiB, 1.25 MiB, 1.5 MiB. A block holds its class's
    // room and the placement's besides, so a 64 KiB payload takes 64 KiB.
    static constexpr int kClasses = 51;
    static constexpr uint32_t kDirect = kClasses; // larger: allocated per post
    static constexpr int kSlots = 32;
    static constexpr size_t Capacity(uint32_t sizeClass) {
        return size_t{64 + 16 * (sizeClass % 4)} << (sizeClass / 4 + 2);
    }
    // Room before the payload: the header and the pointer back to it.
    static constexpr size_t kHeader =
        (sizeof(CPayloadBlock) + 15) / 16 * 16 + sizeof(CPayloadBlock*);
    // A destination 1 to 63 bytes past its source's offset within a page
    // makes some CPUs' string copy run many times slower; one at the same
    // offset modulo 64 never is. This is the room that placement needs.
    static constexpr size_t kPlacement = 63;
    // All a block asks of the allocator beyond its room.
    static constexpr size_t kOverhead = kHeader + kPlacement + alignof(CPayloadBlock) - 1;
    // The bytes a block of sizeClass for length payload bytes asks for, in
    // the arithmetic of Size (size_t; tests also try the 32-bit one); 0
    // when the sum does not fit, which Take answers as no memory.
    template <class Size> static constexpr Size BackingBytes(uint32_t sizeClass, uint32_t length) {
        const uint64_t room = sizeClass == kDirect ? length : Capacity(sizeClass);
        const Size most = static_cast<Size>(~Size{0});
        return room > uint64_t{most} - kOverhead ? Size{0} : static_cast<Size>(room + kOverhead);
    }

private:
    struct CCache {
        std::atomic<bool> busy{false};
        CPayloadBlock* lists[kClasses] = {};
    };
    // A slot's blocks come back to it: a poster then copies into memory its
    // own CPU wrote last, not into another's (across CPUs that do not share
    // a cache, a large copy runs at memory speed).
    struct alignas(64) CPadded {
        CCache cache;
        alignas(64) std::atomic<CPayloadBlock*> given[kClasses] = {};
    };

    CPayloadBlock* NewBlock(uint32_t sizeClass, size_t bytes);
    // dropPages: its whole pages go back to the system before the free.
    void FreeBlock(CPayloadBlock* block, bool dropPages);
    void Release(CPayloadBlock* block);
    void Push(CPayloadBlock* block);
    void FreeIdle();
    void* Allocate(size_t bytes);
    void Deallocate(void* block);
    // Frees the blocks of list idle since before round; the rest, in order.
    CPayloadBlock* TrimList(CPayloadBlock* list, uint32_t round, size_t& freed);

    COsServices* m_pOs;
    CPadded m_Caches[kSlots];
    std::atomic<uint32_t> m_Round{1}; // trim rounds; written by Trim
};
