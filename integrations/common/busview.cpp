// The bus view and its renderings.
#include "busview.h"

#include "json.h"
#include "xmlscan.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace ox::integ {

CBusView::CBusView(size_t maxLogLines, int64_t stallMs)
    : m_Tracker(stallMs), m_MaxLogLines(maxLogLines) {}

Broadcast CBusView::OnBroadcast(std::string_view doc) {
    if (doc.find("<Modules") != std::string_view::npos) {
        std::vector<Attributes> modules = FindElements(doc, "Module");
        std::vector<Attributes> plugins = FindElements(doc, "Plugin");
        std::lock_guard lock(m_Mutex);
        m_State.plugins.clear();
        m_State.failedFiles.clear();
        m_State.coreVersion.clear();
        for (const Attributes& m : modules) {
            if (m.count("Version") && m.at("Version") == "not loaded")
                m_State.failedFiles.push_back(m.count("Name") ? m.at("Name") : "");
            else if (m.count("Name") && m.at("Name") == "Core" && m.count("Version"))
                m_State.coreVersion = m.at("Version");
        }
        for (const Attributes& p : plugins) {
            // Failed files are listed as plugins too, with their position as
            // ID and open code 79; they are shown under failedFiles instead.
            if (!p.count("LoadTime") && AttributeInt(p, "ID", 0) != INT32_MIN) continue;
            PluginEntry e;
            e.id = AttributeInt(p, "ID", 0);
            e.fileName = p.count("Filename") ? p.at("Filename") : "";
            e.openCode = AttributeInt(p, "OpenCode", 0);
            e.loadTimeMs = AttributeInt(p, "LoadTime", -1);
            e.openTimeMs = AttributeInt(p, "OpenTime", -1);
            m_State.plugins.push_back(e);
        }
        m_State.haveInventory = true;
        ++m_State.version;
        return Broadcast::Inventory;
    }
    std::vector<Attributes> memory = FindElements(doc, "Memory");
    std::vector<Attributes> root = FindElements(doc, "Rook");
    if (!memory.empty() && !root.empty() && root[0].count("Delta")) {
        std::lock_guard lock(m_Mutex);
        m_State.throttlingEnabled = AttributeInt(memory[0], "Throttling", 1) != 0;
        ++m_State.version;
        return Broadcast::Settings;
    }
    return Broadcast::Other;
}

void CBusView::OnAlarm(std::string_view doc) {
    std::vector<Attributes> memory = FindElements(doc, "Memory");
    if (memory.empty()) return;
    bool throttling = AttributeInt(memory[0], "Throttling", 0) != 0;
    std::lock_guard lock(m_Mutex);
    m_State.throttling = throttling;
    m_State.alarmTime = AttributeInt(memory[0], "Time", 0);
    m_Tracker.OnThrottling(throttling);
    ++m_State.version;
}

void CBusView::OnLog(uint32_t sourceId, std::string_view text, int64_t nowMs) {
    std::lock_guard lock(m_Mutex);
    m_State.logs.push_back(LogLine{nowMs, sourceId, std::string(text)});
    while (m_State.logs.size() > m_MaxLogLines) m_State.logs.erase(m_State.logs.begin());
    ++m_State.version;
}

bool CBusView::OnFrame(uint32_t sourceId, bool keyFrame, int64_t nowMs) {
    std::lock_guard lock(m_Mutex);
    bool changed = m_Tracker.OnFrame(sourceId, keyFrame, nowMs);
    if (changed) ++m_State.version;
    return changed;
}

bool CBusView::Tick(int64_t nowMs, uint64_t residentBytes) {
    std::lock_guard lock(m_Mutex);
    bool changed = m_Tracker.Tick(nowMs);
    // Rates and memory move all the time; viewers get them at the tick rate.
    m_State.residentBytes = residentBytes;
    ++m_State.version;
    return changed;
}

BusSnapshot CBusView::Snapshot() const {
    std::lock_guard lock(m_Mutex);
    BusSnapshot s = m_State;
    s.streams = m_Tracker.Streams();
    return s;
}

uint64_t CBusView::Version() const {
    std::lock_guard lock(m_Mutex);
    return m_State.version;
}

namespace {
std::string Num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}
std::string Id(int64_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<uint32_t>(id));
    return buf;
}
} // namespace

std::string ToJson(const BusSnapshot& s) {
    std::string j = "{\"version\":" + std::to_string(s.version);
    j += ",\"core\":" + JsonString(s.coreVersion);
    j += ",\"inventory\":" + std::string(s.haveInventory ? "true" : "false");
    j += ",\"plugins\":[";
    for (size_t i = 0; i < s.plugins.size(); ++i) {
        const PluginEntry& p = s.plugins[i];
        j += i ? "," : "";
        j += "{\"id\":" + JsonString(Id(p.id)) + ",\"file\":" + JsonString(p.fileName) +
             ",\"openCode\":" + std::to_string(p.openCode);
        if (p.loadTimeMs >= 0) j += ",\"loadMs\":" + std::to_string(p.loadTimeMs);
        if (p.openTimeMs >= 0) j += ",\"openMs\":" + std::to_string(p.openTimeMs);
        j += "}";
    }
    j += "],\"failed\":[";
    for (size_t i = 0; i < s.failedFiles.size(); ++i)
        j += (i ? "," : "") + JsonString(s.failedFiles[i]);
    j += "],\"throttlingEnabled\":" +
         std::string(s.throttlingEnabled < 0 ? "null" : s.throttlingEnabled ? "true" : "false");
    j += ",\"throttling\":" + std::string(s.throttling ? "true" : "false");
    j += ",\"alarmTime\":" + std::to_string(s.alarmTime);
    j += ",\"residentBytes\":" + std::to_string(s.residentBytes);
    j += ",\"streams\":[";
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const StreamInfo& st = s.streams[i];
        j += i ? "," : "";
        j += "{\"source\":" + JsonString(Id(st.sourceId)) + ",\"state\":\"" +
             StreamStateName(st.state) + "\",\"fps\":" + Num(st.fps) +
             ",\"frames\":" + std::to_string(st.frames) +
             ",\"sinceKey\":" + std::to_string(st.framesSinceKey) + "}";
    }
    j += "],\"logs\":[";
    for (size_t i = 0; i < s.logs.size(); ++i) {
        const LogLine& l = s.logs[i];
        j += i ? "," : "";
        j += "{\"time\":" + std::to_string(l.timeMs) + ",\"source\":" +
             JsonString(Id(l.sourceId)) + ",\"text\":" + JsonString(l.text) + "}";
    }
    j += "]}";
    return j;
}

namespace {
// Label values escape backslash, quote and line feed.
std::string Label(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}
} // namespace

std::string ToMetrics(const BusSnapshot& s) {
    std::string m;
    m += "# HELP vudezova_plugins Plugins loaded by the core.\n# TYPE vudezova_plugins gauge\n";
    m += "vudezova_plugins " +
         std::to_string(s.plugins.empty() ? 0 : s.plugins.size() - 1) + "\n";
    m += "# HELP vudezova_plugins_failed Plugin files that failed to load.\n"
         "# TYPE vudezova_plugins_failed gauge\n";
    m += "vudezova_plugins_failed " + std::to_string(s.failedFiles.size()) + "\n";
    m += "# HELP vudezova_plugin_open_code Result of each plugin's Open.\n"
         "# TYPE vudezova_plugin_open_code gauge\n";
    for (const PluginEntry& p : s.plugins)
        m += "vudezova_plugin_open_code{id=\"" + Id(p.id) + "\",file=\"" + Label(p.fileName) +
             "\"} " + std::to_string(p.openCode) + "\n";
    m += "# HELP vudezova_throttling 1 while live video is throttled for low memory.\n"
         "# TYPE vudezova_throttling gauge\n";
    m += "vudezova_throttling " + std::string(s.throttling ? "1" : "0") + "\n";
    m += "# HELP vudezova_resident_bytes Resident memory of the core process.\n"
         "# TYPE vudezova_resident_bytes gauge\n";
    m += "vudezova_resident_bytes " + std::to_string(s.residentBytes) + "\n";
    m += "# HELP vudezova_stream_fps Live frames per second per source.\n"
         "# TYPE vudezova_stream_fps gauge\n";
    for (const StreamInfo& st : s.streams)
        m += "vudezova_stream_fps{source=\"" + Id(st.sourceId) + "\"} " + Num(st.fps) + "\n";
    m += "# HELP vudezova_stream_frames_total Live frames seen per source.\n"
         "# TYPE vudezova_stream_frames_total counter\n";
    for (const StreamInfo& st : s.streams)
        m += "vudezova_stream_frames_total{source=\"" + Id(st.sourceId) + "\"} " +
             std::to_string(st.frames) + "\n";
    m += "# HELP vudezova_stream_up 1 while the source's stream runs.\n"
         "# TYPE vudezova_stream_up gauge\n";
    for (const StreamInfo& st : s.streams)
        m += "vudezova_stream_up{source=\"" + Id(st.sourceId) + "\",state=\"" +
             StreamStateName(st.state) + "\"} " +
             (st.state == StreamState::Running ? "1" : "0") + "\n";
    return m;
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

} // namespace ox::integ
