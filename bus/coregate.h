// The way in to the core for callers that may outlive it: FlatPluginEvent
// and the plugin threads, which a stop can abandon in a plugin that never
// returns. The core opens the gate when it is built and closes it when it
// is destroyed, after every call that entered has left; later callers are
// turned away and touch nothing of it. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

class CEventBus;

namespace ox {

// Opens the gate for core; returns its generation, which no other core
// ever gets. Constructor only.
uint64_t OpenCoreGate(CEventBus* core);
// Closes the gate if core holds it, and waits until no call is inside.
// Destructor only.
void CloseCoreGate(CEventBus* core);
// The calls counted inside the gate at this moment; for tests.
long CallsInside();

// One call through the gate, for as long as the object lives: core() is
// the open core (of the given generation, when one is given) or null.
class CCoreCall {
public:
    explicit CCoreCall(uint64_t generation = 0);
    ~CCoreCall();
    CCoreCall(const CCoreCall&) = delete;
    CCoreCall& operator=(const CCoreCall&) = delete;
    CEventBus* core() const { return m_pCore; }

private:
    std::atomic<long>* m_pInside; // this thread's count of calls inside
    CEventBus* m_pCore = nullptr;
};

} // namespace ox
