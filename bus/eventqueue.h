// The core's queue of posted records, first in first out, in two parts.
// CPostedEvents: posting threads push without a lock, a block onto a stack
// with one compare-and-swap, whose order is the order of the posts (a post
// that returned before another began is pushed first); it also keeps the
// dispatcher's "will sleep" flag, so a post wakes it only when it said so.
// CEventQueue: the consumer side, under the core's m_QueueMutex (the
// dispatcher, Stop, tests), takes the whole stack in one exchange and
// appends it, oldest first, to a ring that grows by doubling and never
// shrinks; a growth the memory refuses loses and reorders nothing.
#pragma once

#include "bus/payloadpool.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <new>

class CPostedEvents {
public:
    // Any thread. True when the consumer said it will sleep and this post
    // is the one to wake it (at most one post per sleep is told so).
    bool Push(CPayloadBlock* block) {
        CPayloadBlock* top = m_Posted.load(std::memory_order_relaxed);
        do {
            block->next.store(top, std::memory_order_relaxed);
        } while (!m_Posted.compare_exchange_weak(top, block, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
        // Pairs with Sleep: either this load sees the flag, or Sleep sees
        // the block.
        return m_bSleeping.load(std::memory_order_seq_cst) &&
               m_bSleeping.exchange(false, std::memory_order_seq_cst);
    }

    // Consumer side. True when something was posted and not yet collected;
    // a hint for spinning, without the mutex.
    bool Posted() const { return m_Posted.load(std::memory_order_acquire) != nullptr; }
    // The consumer will sleep unless something was posted (then false);
    // after a true result a post's Push says to wake it.
    bool Sleep() {
        m_bSleeping.store(true, std::memory_order_seq_cst);
        if (m_Posted.load(std::memory_order_seq_cst) == nullptr)
            return true;
        m_bSleeping.store(false, std::memory_order_relaxed);
        return false;
    }
    // The consumer is awake again, whoever woke it.
    void Awake() { m_bSleeping.store(false, std::memory_order_relaxed); }

    // Consumer side: everything posted so far, newest first.
    CPayloadBlock* Take() { return m_Posted.exchange(nullptr, std::memory_order_acquire); }

private:
    alignas(64) std::atomic<CPayloadBlock*> m_Posted{nullptr}; // newest first
    alignas(64) std::atomic<bool> m_bSleeping{false};
};

class CEventQueue {
public:
    explicit CEventQueue(CPostedEvents& posted) : m_rPosted(posted) {}
    ~CEventQueue() { delete[] m_pSlots; }
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // Asked before each growth of the ring, with the slot count it would
    // have; false refuses it as a failed allocation would. For tests.
    using GrowthCheck = bool (*)(size_t slots);
    void SetGrowthCheck(GrowthCheck check) { m_pMayGrow = check; }

    // Consumer side, under m_QueueMutex.
    // What was collected is older than anything posted since, so the
    // stack is taken only when the ring runs dry (size: always).
    bool empty() {
        if (m_Count == 0)
            Collect();
        return m_Count == 0 && m_pSpill == nullptr;
    }
    size_t size() {
        Collect();
        return m_Count + m_SpillCount;
    }
    // Not empty.
    _EventParmsIn& front() {
        if (m_Count == 0)
            Collect();
        return m_Count != 0 ? m_pSlots[m_Head]->event : SpillAt(0)->event;
    }
    // The front block, now the caller's; not empty.
    CPayloadBlock* pop_front() {
        if (m_Count == 0)
            Collect();
        if (m_Count == 0)
            return PopSpill();
        CPayloadBlock* block = m_pSlots[m_Head];
        m_Head = (m_Head + 1) & (m_Size - 1);
        --m_Count;
        return block;
    }

    // Front to back, for inspection.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = _EventParmsIn;
        using difference_type = std::ptrdiff_t;
        using pointer = _EventParmsIn*;
        using reference = _EventParmsIn&;
        iterator(CEventQueue* queue, size_t index) : m_pQueue(queue), m_Index(index) {}
        reference operator*() const {
            const CEventQueue& q = *m_pQueue;
            if (m_Index >= q.m_Count)
                return q.SpillAt(m_Index - q.m_Count)->event;
            return q.m_pSlots[(q.m_Head + m_Index) & (q.m_Size - 1)]->event;
        }
        pointer operator->() const { return &**this; }
        iterator& operator++() {
            ++m_Index;
            return *this;
        }
        bool operator==(const iterator& other) const { return m_Index == other.m_Index; }

    private:
        CEventQueue* m_pQueue;
        size_t m_Index;
    };
    iterator begin() {
        Collect();
        return iterator(this, 0);
    }
    iterator end() {
        Collect();
        return iterator(this, m_Count + m_SpillCount);
    }

private:
    // A ring that cannot grow leaves what it cannot hold in the spill, the
    // taken stack as it was (newest first), older than anything posted
    // since: the stack is not taken again until the spill is in the ring,
    // and the front is taken from the spill's end while the ring is empty.
    // No record is ever in neither place, and none moves ahead of another.
    void Collect() {
        if (m_pSpill == nullptr) {
            m_pSpill = m_rPosted.Take();
            if (m_pSpill == nullptr)
                return;
            // The walk waits on each block's first line in turn; the other
            // lines delivery reads of its record are asked for meanwhile.
            size_t n = 0;
            for (CPayloadBlock* b = m_pSpill; b != nullptr;
                 b = b->next.load(std::memory_order_relaxed)) {
                const size_t end = offsetof(CPayloadBlock, event) +
                                   offsetof(_EventParmsIn, detail) + b->detailBytes;
                for (size_t line = 64; line < end; line += 64)
                    __builtin_prefetch(reinterpret_cast<const char*>(b) + line);
                ++n;
            }
            m_SpillCount = n;
        }
        while (m_Count + m_SpillCount > m_Size && Grow()) {
        }
        // The oldest that fit: the spill's last `moved` blocks.
        const size_t moved = std::min(m_Size - m_Count, m_SpillCount);
        if (moved == 0)
            return;
        CPayloadBlock* b = m_pSpill;
        if (moved == m_SpillCount) {
            m_pSpill = nullptr;
        } else {
            CPayloadBlock* newer = SpillAt(moved); // the newest block that stays
            b = newer->next.load(std::memory_order_relaxed);
            newer->next.store(nullptr, std::memory_order_relaxed);
        }
        m_SpillCount -= moved;
        size_t at = m_Count + moved;
        for (; b != nullptr; b = b->next.load(std::memory_order_relaxed))
            m_pSlots[(m_Head + --at) & (m_Size - 1)] = b;
        m_Count += moved;
    }
    // The spill's block fromOldest places from its oldest; in range.
    CPayloadBlock* SpillAt(size_t fromOldest) const {
        CPayloadBlock* b = m_pSpill;
        for (size_t i = m_SpillCount - 1 - fromOldest; i != 0; --i)
            b = b->next.load(std::memory_order_relaxed);
        return b;
    }
    // The spill's oldest block, taken off; the ring is empty, the spill not.
    CPayloadBlock* PopSpill() {
        CPayloadBlock* oldest;
        if (m_SpillCount == 1) {
            oldest = m_pSpill;
            m_pSpill = nullptr;
        } else {
            CPayloadBlock* newer = SpillAt(1);
            oldest = newer->next.load(std::memory_order_relaxed);
            newer->next.store(nullptr, std::memory_order_relaxed);
        }
        --m_SpillCount;
        return oldest;
    }
    // False, the ring as it was, when the memory is refused.
    bool Grow() {
        const size_t size = m_Size == 0 ? 64 : m_Size * 2;
        if (m_pMayGrow != nullptr && !m_pMayGrow(size))
            return false;
        auto* slots = new (std::nothrow) CPayloadBlock*[size];
        if (slots == nullptr)
            return false;
        for (size_t i = 0; i < m_Count; ++i)
            slots[i] = m_pSlots[(m_Head + i) & (m_Size - 1)];
        delete[] m_pSlots;
        m_pSlots = slots;
        m_Size = size;
        m_Head = 0;
        return true;
    }

    CPostedEvents& m_rPosted;
    CPayloadBlock** m_pSlots = nullptr; // m_Size of them
    size_t m_Size = 0;                  // a power of two, or 0
    size_t m_Head = 0;
    size_t m_Count = 0;
    CPayloadBlock* m_pSpill = nullptr; // newest first
    size_t m_SpillCount = 0;
    GrowthCheck m_pMayGrow = nullptr;
};
