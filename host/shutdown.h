// The stop: the bound of the dispatcher's last drain, the wait for it and
// for plugins' threads, the abandonment of a plugin call that does not
// return and of a library whose threads outlast the wait, and the plugin
// shutdown order. Every wait runs on the core's clock (COsServices::NowMs).
// Main thread, during Stop.
#pragma once

#include "bus/plugininfo.h"

#include <cstddef>
#include <cstdint>
#include <optional>

class COsServices;

// How long each of the stop's waits may last, in ms: for the dispatcher's
// last drain, and for plugins' threads once their Unload has returned.
constexpr int kStopWaitMs = 5000;
// How many events posted during the last drain it still delivers.
constexpr size_t kLastDrainMore = 1024;

// A wait of kStopWaitMs on the core's clock that begins at its first reading.
class CStopDeadline {
public:
    explicit CStopDeadline(COsServices& os) : m_Os(os) {}
    // Reads the clock once: the wait begins now, unless it already has.
    void Begin() { RemainingMs(); }
    // What is left of the wait, in ms; 0 once it is over.
    int RemainingMs();
    bool Passed() { return RemainingMs() == 0; }

private:
    COsServices& m_Os;
    std::optional<int64_t> m_DeadlineMs;
};

// Watchdog order: true when a's watchdog-services word (masks[5]) is greater
// than b's, compared unsigned.
bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b);
