// EventHandlerThread: the dispatcher, the one thread that hands queued
// events to the plugins; and the matching of a type word against the
// plugins' subscription masks, shared by dispatch and request routing.
#pragma once

#include "plugin-api/vudezova-plugin.h"
#include "threads/barrier.h"
#include "threads/pt.h"

#include <atomic>
#include <cstdint>

class dvrcore;

// The plugin call the dispatcher is in, for the scheduler's watchdog and for
// the stop. The dispatcher writes it around every call with plain stores;
// no clock is read: the watcher times a call by how long the same count
// stays odd.
class CCallWatch {
public:
    // Entries, as the low two bits of What.
    static constexpr uint32_t kBroadcast = 1, kForced = 2, kWrite = 3;
    static uint32_t What(size_t index, uint32_t entry) {
        return static_cast<uint32_t>(index << 2) | entry;
    }
    // The entry of a What word as the log names it.
    static const char* EntryName(uint32_t what);

    // Dispatcher only.
    void Enter(uint32_t what) {
        m_What.store(what, std::memory_order_relaxed);
        m_Seq.store(++m_Count, std::memory_order_release);
    }
    // False when the stop gave up on the dispatcher during the call: it
    // must then touch nothing of the core any more.
    bool Leave() {
        m_Seq.store(++m_Count, std::memory_order_release);
        // Pairs with the stop's HeavyBarrier: either the stop sees this
        // call ended, or this load sees its request.
        pt::LightBarrier();
        return m_Abandon.load(std::memory_order_relaxed) == kNone || Withdrawn();
    }

    // Any thread: odd while a call runs; each call adds two.
    uint32_t Seq() const { return m_Seq.load(std::memory_order_acquire); }
    // The plugin's index in m_Plugins << 2 | the entry; read between two
    // equal odd Seq readings, it is that call's.
    uint32_t WhatNow() const { return m_What.load(std::memory_order_relaxed); }

    // Main thread, at stop: true when the dispatcher is inside the call
    // that seq counted and will never touch the core again.
    bool Abandon(uint32_t seq);

private:
    enum : int { kNone, kAsked, kAbandoned };
    // Dispatcher: the stop asked just as the call ended; waits for its
    // answer, true when it withdrew the request.
    bool Withdrawn();

    uint32_t m_Count = 0; // dispatcher only
    std::atomic<uint32_t> m_Seq{0};
    std::atomic<uint32_t> m_What{0};
    std::atomic<int> m_Abandon{kNone};
};

// Created and deleted by the core on the main thread; runs the drain loop.
// A stop that gives up on it in a plugin call leaves the object to the
// thread, which then touches only the object.
class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(dvrcore* core) : pt::thread(false), m_pCore(core) {}
    ~EventHandlerThread() override { waitfor(); }

    CCallWatch m_Watch;
    // Main thread: the abandoned dispatchers, kept reachable.
    EventHandlerThread* m_pNextAbandoned = nullptr;

protected:
    void execute() override;
    void cleanup() override {}

private:
    dvrcore* m_pCore; // not owned
};

namespace ox {

// Holder of the core's own payload reference while an event is handed out.
inline constexpr unsigned long kCoreHolder = PLUGIN_ID_CORE;

// Key of a queued event: the top byte moves up one bit (bit 24 becomes 0,
// bit 31 of the type is dropped).
constexpr uint32_t DispatchKey(uint32_t type) {
    return ((type << 1) & 0xFE000000u) | (type & 0x00FFFFFFu);
}

// Key of a request: the top byte moves down one bit onto bits 23 to 30.
constexpr uint32_t RequestKey(uint32_t type) {
    return (type & 0x00FFFFFFu) | ((type >> 1) & 0x7F800000u);
}

// True when one of the subscribable class bits in classes has a mask that
// contains every bit of key.
constexpr bool MatchesMasks(uint32_t classes, uint32_t key, const uint32_t (&masks)[PLUGIN_MASKS]) {
    // masks[] order: class bits 0x1 to 0x80, then 0x400.
    constexpr uint32_t kClassBits[PLUGIN_MASKS] = {EVT_VIDEO, EVT_SUB1, EVT_ALARM,
                                                   EVT_SUB3,  EVT_SUB4, EVT_SUB5,
                                                   EVT_LOG,   EVT_SUB7, EVT_SUB8};
    for (int i = 0; i < PLUGIN_MASKS; ++i)
        if ((classes & kClassBits[i]) != 0 && (key & ~masks[i]) == 0)
            return true;
    return false;
}

static_assert(DispatchKey(0x01000010u) == 0x02000010u);
static_assert(DispatchKey(0x01000002u) == 0x02000002u);
static_assert(DispatchKey(0x80000000u) == 0);
static_assert(RequestKey(0x01000010u) == 0x00800010u);
static_assert(RequestKey(0xFF000001u) == 0x7F800001u);

} // namespace ox
