// CBusView: what a watching plugin knows of the core from the events it is
// handed - the inventory, the settings, the memory alarm, the last log
// lines and the live streams - and its JSON and metrics renderings.
// Fed on the dispatcher thread (Write, IOCTL); read on the plugin's own
// thread. Every member but the constant m_MaxLogLines is guarded by m_Mutex.
#pragma once

#include "streamtracker.h"
#include "vudezova-mutex.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ox::integ {

struct PluginEntry {
    int64_t id = 0;
    std::string fileName;
    int64_t openCode = 0;
    int64_t loadTimeMs = -1; // -1: not given (the core's own entry, failures)
    int64_t openTimeMs = -1;
};

struct LogLine {
    int64_t timeMs = 0;
    uint32_t sourceId = 0;
    std::string text;
};

// One point of the plots: taken at the history's period by Tick.
struct HistorySample {
    int64_t timeMs = 0;
    uint64_t residentBytes = 0;
    std::vector<std::pair<uint32_t, double>> fps; // per source, the first few sources only
};

struct BusSnapshot {
    uint64_t version = 0;
    std::string coreVersion;
    std::vector<PluginEntry> plugins;     // the core first, then loaded plugins
    std::vector<std::string> failedFiles; // files that failed to load
    bool haveInventory = false;
    int throttlingEnabled = -1; // from the settings document; -1 unknown
    bool throttling = false;    // from the last memory alarm
    int64_t alarmTime = 0;
    uint64_t residentBytes = 0;
    std::vector<StreamInfo> streams;
    std::vector<LogLine> logs;         // oldest first
    std::deque<HistorySample> history; // oldest first; empty unless enabled
};

// What a document handed over by IOCTL code 2 turned out to be.
enum class Broadcast { Inventory, Settings, Other };

class CBusView {
public:
    explicit CBusView(size_t maxLogLines = 50, int64_t stallMs = 3000);
    Broadcast OnBroadcast(std::string_view doc);
    void OnAlarm(std::string_view doc);
    void OnLog(uint32_t sourceId, std::string_view text, int64_t nowMs);
    // True when the source's inferred state changed.
    bool OnFrame(uint32_t sourceId, bool keyFrame, int64_t nowMs);
    // Stall time-outs, rates and the resident size; true when a state changed.
    bool Tick(int64_t nowMs, uint64_t residentBytes);
    // Keeps a sample every periodMs, the last `points` of them.
    void EnableHistory(int64_t periodMs, size_t points);
    BusSnapshot Snapshot() const;
    // Bumped on every change a viewer should see.
    uint64_t Version() const;

private:
    mutable CMutex m_Mutex;
    BusSnapshot m_State GUARDED_BY(m_Mutex); // streams filled in by Snapshot
    CStreamTracker m_Tracker GUARDED_BY(m_Mutex);
    const size_t m_MaxLogLines;
    int64_t m_HistoryPeriodMs GUARDED_BY(m_Mutex) = 0; // 0: no history
    size_t m_HistoryPoints GUARDED_BY(m_Mutex) = 0;
    int64_t m_NextSampleMs GUARDED_BY(m_Mutex) = 0;
};

// `extra` is more members of the object (",\"name\":value...").
std::string ToJson(const BusSnapshot& s, std::string_view extra = {});
// `names`: the cameras' configured names by source, each stream's series
// labelled with its name (its ID when it has none).
std::string ToMetrics(const BusSnapshot& s, const std::map<uint32_t, std::string>& names = {});
// A metrics label's value: backslash, quote and line feed escaped.
std::string MetricLabel(std::string_view v);
// A metric family's HELP and TYPE lines, appended to m.
void MetricFamily(std::string& m, const char* name, const char* type, const char* help);
// Milliseconds of the wall clock, the time base of the bus view.
int64_t NowMs();
// Resident memory of this process (which is the core's), 0 when unknown.
uint64_t ResidentBytes();

} // namespace ox::integ
