// Helpers for the housekeeping tests: a core whose dispatcher never runs, so
// every event the core posts stays queued for the test to read, and a fake
// clock and memory probe the scheduler reads instead of the machine's.
#pragma once

#include "host/dvrcore.h"
#include "os/os.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace hktest {

// One queued event as the tests compare it.
struct Posted {
    uint32_t sourceId;
    uint32_t classes;
    uint32_t type;
    std::string text;
    bool operator==(const Posted&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Posted& p) {
    return os << "{source 0x" << std::hex << p.sourceId << " classes 0x" << p.classes << " type 0x"
              << p.type << std::dec << " \"" << p.text << "\"}";
}

// Takes every queued event out of the core's queue and frees its payload.
inline std::vector<Posted> TakePosted(dvrcore& core) {
    std::vector<Posted> taken;
    {
        CMutexLock lock(core.m_QueueMutex);
        for (const _EventParmsIn& e : core.m_Events)
            taken.push_back({e.sourceId, e.classes, e.type,
                             std::string(static_cast<const char*>(e.data), e.data ? e.length : 0)});
    }
    core.DiscardQueued();
    return taken;
}

inline Posted LogLine(const std::string& text) {
    return {PLUGIN_ID_CORE, EVT_LOG, EVT_TYPE_TEXT, text};
}

inline Posted Settings(int throttling) {
    return {PLUGIN_ID_CORE, EVT_BROADCAST, EVT_TYPE_XML,
            "<?xml ?><Rook Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" +
                std::to_string(throttling) + "\" /></Rook>"};
}

inline Posted MemoryAlarm(int throttling, long time) {
    return {PLUGIN_ID_CORE, EVT_ALARM, EVT_TYPE_XML,
            "<?xml ?><Rook><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
                "\" Time=\"" + std::to_string(time) + "\" /></Rook>"};
}

// The saved form of "core.xml".
inline std::string SavedSettings(int throttling) {
    return "<?xml ?>\n<Rook Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" +
           std::to_string(throttling) + "\" />\n</Rook>\n";
}

// A core object for a directory; never started, so nothing dispatches.
// Frees what is still queued when it goes.
class QuietCore {
public:
    explicit QuietCore(const std::filesystem::path& dir)
        : m_Core(wxFileName((dir / "vuDezova").string())) {}
    ~QuietCore() {
        m_Core.CleanupScheduler();
        TakePosted(m_Core);
    }
    dvrcore& operator*() { return m_Core; }
    dvrcore* operator->() { return &m_Core; }

private:
    dvrcore m_Core;
};

// The clock and probe the scheduler reads, set by the test. Counts the
// scheduler's readings so a test can wait for whole passes.
class CFakeOs : public COsServices {
public:
    long Now() override {
        ++m_ClockReads;
        return m_Now.load();
    }
    unsigned long ResidentBytes() override {
        ++m_Probes;
        return m_Resident.load();
    }
    std::atomic<long> m_Now{1700000000};
    std::atomic<unsigned long> m_Resident{0};
    std::atomic<int> m_ClockReads{0};
    std::atomic<int> m_Probes{0};
};

} // namespace hktest
