// CEventQueue: the core's queue of posted records, first in first out, in a
// ring that grows by doubling and never shrinks, so a steady stream of
// posts allocates nothing. Not locked itself: the core guards it with
// m_QueueMutex (posting threads append, the dispatcher takes the front).
#pragma once

#include "plugin-api/vudezova-plugin.h"

#include <cstddef>
#include <iterator>
#include <vector>

class CEventQueue {
public:
    bool empty() const { return m_Count == 0; }
    size_t size() const { return m_Count; }

    void push_back(const _EventParmsIn& event) {
        if (m_Count == m_Slots.size())
            Grow();
        m_Slots[(m_Head + m_Count) & (m_Slots.size() - 1)] = event;
        ++m_Count;
    }
    _EventParmsIn& front() { return m_Slots[m_Head]; }
    void pop_front() {
        m_Head = (m_Head + 1) & (m_Slots.size() - 1);
        --m_Count;
    }
    void clear() {
        m_Head = 0;
        m_Count = 0;
    }

    // Front to back, for the stop paths that free what is still queued.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = _EventParmsIn;
        using difference_type = std::ptrdiff_t;
        using pointer = _EventParmsIn*;
        using reference = _EventParmsIn&;
        iterator(CEventQueue* queue, size_t index) : m_pQueue(queue), m_Index(index) {}
        reference operator*() const {
            return m_pQueue->m_Slots[(m_pQueue->m_Head + m_Index) & (m_pQueue->m_Slots.size() - 1)];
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
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, m_Count); }

private:
    void Grow() {
        std::vector<_EventParmsIn> slots(m_Slots.empty() ? 64 : m_Slots.size() * 2);
        for (size_t i = 0; i < m_Count; ++i)
            slots[i] = m_Slots[(m_Head + i) & (m_Slots.size() - 1)];
        m_Slots.swap(slots);
        m_Head = 0;
    }

    std::vector<_EventParmsIn> m_Slots; // size a power of two, or empty
    size_t m_Head = 0;
    size_t m_Count = 0;
};
