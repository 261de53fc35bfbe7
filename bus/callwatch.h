// CCallWatch: the plugin call the dispatcher is in, watched from outside.
// The dispatcher writes it around every call with plain stores and reads no
// clock; the scheduler's watchdog times a call by how long the same count
// stays odd (Look, on the core's clock), and the stop gives up on a call
// that does not return (Abandon). Enter and Leave: dispatcher thread; Look:
// scheduler thread; Abandon: main thread at stop.
#pragma once

#include "threads/barrier.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CCallWatch {
public:
    // Entries, as the low two bits of What.
    static constexpr uint32_t kBroadcast = 1, kForced = 2, kWrite = 3;
    static uint32_t What(size_t index, uint32_t entry) {
        return static_cast<uint32_t>(index << 2) | entry;
    }
    // The plugin's index in the list of a What word.
    static size_t IndexOf(uint32_t what) { return what >> 2; }
    // The entry of a What word as the log names it.
    static const char* EntryName(uint32_t what);

    // Dispatcher only.
    // A sequence lock with one field: What's release store keeps the new
    // What from being seen before the previous call's end, Seq's keeps it
    // from being seen after this call's start. (No fences: ThreadSanitizer
    // does not model them.)
    void Enter(uint32_t what) {
        m_What.store(what, std::memory_order_release);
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
    // The plugin's index << 2 | the entry; read between two equal odd Seq
    // readings, it is that call's (SeqAgain gives the second reading).
    uint32_t WhatNow() const { return m_What.load(std::memory_order_acquire); }
    // Seq once more after WhatNow: WhatNow's acquire load keeps this one
    // after it, and pairs with Enter's release store of What.
    uint32_t SeqAgain() const { return m_Seq.load(std::memory_order_relaxed); }

    // Main thread, at stop: true when the dispatcher is inside the call
    // that seq counted and will never touch the core again.
    bool Abandon(uint32_t seq);

    // What one look of the watchdog has to report.
    struct CSlow {
        enum Kind { kNothing, kInside, kReturned } kind = kNothing;
        uint32_t what = 0;     // the call's What word
        int64_t elapsedMs = 0; // how long it has been, or was, inside
    };
    // Scheduler only: one look at nowMs of the core's clock. A call that
    // stays the same for slowMs is reported at once, again each time its
    // length doubles, and once more when it has returned.
    CSlow Look(int64_t nowMs, uint32_t slowMs);

private:
    enum : int { kNone, kAsked, kAbandoned };
    // Dispatcher: the stop asked just as the call ended; waits for its
    // answer, true when it withdrew the request.
    bool Withdrawn();

    uint32_t m_Count = 0; // dispatcher only
    std::atomic<uint32_t> m_Seq{0};
    std::atomic<uint32_t> m_What{0};
    std::atomic<int> m_Abandon{kNone};

    // The watchdog's, a line apart from the dispatcher's stores above (by
    // padding: an over-aligned member would change how the dispatcher's
    // object is allocated).
    [[maybe_unused]] char m_Apart[64] = {};
    struct CSeen {
        uint32_t seq = 0;       // the call count last seen
        uint32_t what = 0;      // of a reported call
        int64_t sinceMs = 0;    // when the call seq counts was first seen
        int64_t nextWarnMs = 0; // how long in it gives the next warning
        bool reported = false;
    } m_Seen;
};
