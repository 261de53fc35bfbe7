// EventHandlerThread: the dispatcher, the one thread that hands queued
// events to the plugins; and the matching of a type word against the
// plugins' subscription masks, shared by dispatch and request routing.
#pragma once

#include "bus/callwatch.h"
#include "plugin-api/vudezova-plugin.h"
#include "threads/pt.h"

#include <atomic>
#include <cstdint>

class CEventBus;

// Created and deleted by the core on the main thread; runs the drain loop.
// A stop that gives up on it in a plugin call leaves the object to the
// thread, which then touches only the object.
class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(CEventBus* core) : pt::thread(false), m_pCore(core) {}
    ~EventHandlerThread() override { waitfor(); }

    // Its plugin calls, as the watchdog and the stop see them.
    CCallWatch& Watch() { return m_Watch; }
    // Main thread: the abandoned dispatchers, kept reachable as a list.
    EventHandlerThread*& NextAbandoned() { return m_pNextAbandoned; }

protected:
    void execute() override;
    void cleanup() override {}

private:
    CEventBus* m_pCore; // not owned
    CCallWatch m_Watch;
    EventHandlerThread* m_pNextAbandoned = nullptr;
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
