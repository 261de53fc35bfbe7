// The core's queue of posted records, first in first out, in two parts.
// CPostedEvents: posting threads push without a lock, a block onto a stack
// with one compare-and-swap, whose order is the order of the posts (a post
// that returned before another began is pushed first); it also keeps the
// dispatcher's "will sleep" flag, so a post wakes it only when it said so.
// CEventQueue: the consumer side, under the core's m_QueueMutex (the
// dispatcher, Stop, tests), takes the whole stack in one exchange and
// appends it, oldest first, to a ring that grows by doubling and never
// shrinks.
#pragma once

#include "bus/payloadpool.h"

#include <atomic>
#include <cstddef>
#include <iterator>
#include <vector>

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
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // Consumer side, under m_QueueMutex.
    // What was collected is older than anything posted since, so the
    // stack is taken only when the ring runs dry (size: always).
    bool empty() {
        if (m_Count == 0)
            Collect();
        return m_Count == 0;
    }
    size_t size() {
        Collect();
        return m_Count;
    }
    // Not empty.
    _EventParmsIn& front() {
        if (m_Count == 0)
            Collect();
        return m_Slots[m_Head]->event;
    }
    // The front block, now the caller's; not empty.
    CPayloadBlock* pop_front() {
        if (m_Count == 0)
            Collect();
        CPayloadBlock* block = m_Slots[m_Head];
        m_Head = (m_Head + 1) & (m_Slots.size() - 1);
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
            return m_pQueue->m_Slots[(m_pQueue->m_Head + m_Index) & (m_pQueue->m_Slots.size() - 1)]
                ->event;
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
        return iterator(this, m_Count);
    }

private:
    void Collect() {
        CPayloadBlock* stack = m_rPosted.Take();
        if (stack == nullptr)
            return;
        // The walk waits on each block's first line in turn; the other
        // lines delivery reads of its record are asked for meanwhile.
        size_t n = 0;
        for (CPayloadBlock* b = stack; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
            const size_t end =
                offsetof(CPayloadBlock, event) + offsetof(_EventParmsIn, detail) + b->detailBytes;
            for (size_t line = 64; line < end; line += 64)
                __builtin_prefetch(reinterpret_cast<const char*>(b) + line);
            ++n;
        }
        while (m_Count + n > m_Slots.size())
            Grow();
        // The stack is newest first.
        size_t at = m_Count + n;
        for (CPayloadBlock* b = stack; b != nullptr; b = b->next.load(std::memory_order_relaxed))
            m_Slots[(m_Head + --at) & (m_Slots.size() - 1)] = b;
        m_Count += n;
    }
    void Grow() {
        std::vector<CPayloadBlock*> slots(m_Slots.empty() ? 64 : m_Slots.size() * 2);
        for (size_t i = 0; i < m_Count; ++i)
            slots[i] = m_Slots[(m_Head + i) & (m_Slots.size() - 1)];
        m_Slots.swap(slots);
        m_Head = 0;
    }

    CPostedEvents& m_rPosted;
    std::vector<CPayloadBlock*> m_Slots; // size a power of two, or empty
    size_t m_Head = 0;
    size_t m_Count = 0;
};
