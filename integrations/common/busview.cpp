// The bus view and its renderings.
#include "busview.h"

#include "json.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <tinyxml.h>
#include <unistd.h>

namespace ox::integ {

namespace {
// Bounds that keep every rendering of the view small whatever is posted.
constexpr size_t kMaxDocument = 1 << 20;
// Applies to the loaded plugins and to the failed files separately.
constexpr size_t kMaxPlugins = 256;
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLogText = 512;
// Upper limit for the number of lines the constructor is given.
constexpr size_t kMaxLogLines = 1000;
constexpr size_t kMaxHistory = 1000;
constexpr size_t kMaxPlotted = 16; // sources in the plots

// `text` cut to at most `max` bytes at a character boundary, marked when cut.
std::string Cut(std::string_view text, size_t max) {
    if (text.size() <= max)
        return std::string(text);
    // The mark takes three bytes in UTF-8, so max must be at least 3 or the subtraction wraps
    // around.
    size_t n = max - 3; // room for the ellipsis
    // Bytes of the form 10xxxxxx continue a character. With max 512, n starts at 509; if a
    // two-byte character begins at 508, byte 509 is a continuation, n drops to 508 and the result
    // is 511 bytes long.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return std::string(text.substr(0, n)) + "\xE2\x80\xA6";
}

// A missing attribute and an empty one both give an empty string; callers that must tell them
// apart ask the element directly.
std::string Attr(const TiXmlElement& e, const char* name) {
    const char* v = e.Attribute(name);
    return v ? Cut(v, kMaxName) : std::string();
}

// A decimal attribute, whole or not at all.
long long IntAttr(const TiXmlElement& e, const char* name, long long fallback) {
    const char* v = e.Attribute(name);
    if (!v || !*v)
        return fallback;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // "12" is taken, "12x" leaves end at the x and gives the fallback, and a number beyond long
    // long gives it through ERANGE.
    return (errno == 0 && *end == '\0') ? n : fallback;
}

// Every element called `name` below `node`, in document order.
void Collect(const TiXmlNode* node, const char* name, std::vector<const TiXmlElement*>& out) {
    // Descends into matching elements too, so one nested in another of the same name is found as
    // well, after its parent.
    for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (e->ValueStr() == name)
            out.push_back(e);
        Collect(e, name, out);
    }
}

// The pointers belong to doc and are valid only as long as it lives and is not changed.
std::vector<const TiXmlElement*> Elements(const TiXmlNode& doc, const char* name) {
    std::vector<const TiXmlElement*> out;
    Collect(&doc, name, out);
    return out;
}

bool Parse(std::string_view text, TiXmlDocument& doc) {
    if (text.empty() || text.size() > kMaxDocument)
        return false;
    // The view need not end in a NUL, which Parse relies on, hence the copy.
    doc.Parse(std::string(text).c_str());
    // A text with only a declaration or a comment has no root element; callers may use
    // RootElement() unchecked after true.
    return !doc.Error() && doc.RootElement();
}
} // namespace

CBusView::CBusView(size_t maxLogLines, int64_t stallMs)
    : m_Tracker(stallMs), m_MaxLogLines(std::min(maxLogLines, kMaxLogLines)) {}

// Sorts a broadcast by its content: a Modules element at any depth makes it an inventory, a Rook
// root with Delta and a Memory element makes it settings. Anything else, including text that does
// not parse, leaves the view and its version untouched.
Broadcast CBusView::OnBroadcast(std::string_view text) {
    TiXmlDocument doc;
    if (!Parse(text, doc))
        return Broadcast::Other;
    if (!Elements(doc, "Modules").empty()) {
        // Taken only after parsing, so that readers of the view do not wait for it.
        CMutexLock lock(m_Mutex);
        // An inventory replaces the previous one in full; without the clearing, plugins no longer
        // listed would stay.
        m_State.plugins.clear();
        m_State.failedFiles.clear();
        m_State.coreVersion.clear();
        for (const TiXmlElement* m : Elements(doc, "Module")) {
            if (Attr(*m, "Version") == "not loaded") {
                if (m_State.failedFiles.size() < kMaxPlugins)
                    m_State.failedFiles.push_back(Attr(*m, "Name"));
            } else if (Attr(*m, "Name") == "Core") {
                m_State.coreVersion = Attr(*m, "Version");
            }
        }
        for (const TiXmlElement* p : Elements(doc, "Plugin")) {
            // Failed files are listed as plugins too, with their position as
            // ID and open code 79; they are shown under failedFiles instead.
            if (!p->Attribute("LoadTime") && IntAttr(*p, "ID", 0) != INT32_MIN)
                continue;
            // Entries beyond the limit are dropped, so the core is kept for certain only when it
            // is listed early.
            if (m_State.plugins.size() >= kMaxPlugins)
                break;
            PluginEntry e;
            e.id = IntAttr(*p, "ID", 0);
            e.fileName = Attr(*p, "Filename");
            e.openCode = IntAttr(*p, "OpenCode", 0);
            // -1 stands for a time that was not given; both renderings leave out negative times.
            e.loadTimeMs = IntAttr(*p, "LoadTime", -1);
            e.openTimeMs = IntAttr(*p, "OpenTime", -1);
            m_State.plugins.push_back(e);
        }
        m_State.haveInventory = true;
        // Raised under the same lock as the change it announces, so a snapshot never pairs new
        // data with the old number.
        ++m_State.version;
        return Broadcast::Inventory;
    }
    std::vector<const TiXmlElement*> memory = Elements(doc, "Memory");
    const TiXmlElement* root = doc.RootElement();
    // Delta tells the two memory documents apart: the core writes it in its settings but not in
    // its alarms, which have the same root and Memory element.
    if (!memory.empty() && root->ValueStr() == "Rook" && root->Attribute("Delta")) {
        CMutexLock lock(m_Mutex);
        // A missing or malformed value counts as enabled, as it does when the core reads its own
        // settings.
        m_State.throttlingEnabled = IntAttr(*memory[0], "Throttling", 1) != 0;
        ++m_State.version;
        return Broadcast::Settings;
    }
    return Broadcast::Other;
}

// Takes the first Memory element whatever the root is. A document without one changes nothing, not
// even the version.
void CBusView::OnAlarm(std::string_view text) {
    TiXmlDocument doc;
    if (!Parse(text, doc))
        return;
    std::vector<const TiXmlElement*> memory = Elements(doc, "Memory");
    if (memory.empty())
        return;
    bool throttling = IntAttr(*memory[0], "Throttling", 0) != 0;
    CMutexLock lock(m_Mutex);
    m_State.throttling = throttling;
    // When an episode ends this is the time of its last low reading, because Throttle passes that
    // and not the current time.
    m_State.alarmTime = IntAttr(*memory[0], "Time", 0);
    // The tracker is told under the same lock, so stream states and the throttling flag change
    // together for a reader.
    m_Tracker.OnThrottling(throttling);
    ++m_State.version;
}

void CBusView::OnLog(uint32_t sourceId, std::string_view text, int64_t nowMs) {
    CMutexLock lock(m_Mutex);
    m_State.logs.push_back(LogLine{nowMs, sourceId, Cut(text, kMaxLogText)});
    // The newest line is at the end, so the oldest go first. With a limit of 0 the line just added
    // is removed again, though the version still rises.
    while (m_State.logs.size() > m_MaxLogLines)
        m_State.logs.erase(m_State.logs.begin());
    ++m_State.version;
}

// An ordinary frame does not raise the version; its effect on counts and rates is announced by the
// next Tick. Only a change the tracker reports is announced at once.
bool CBusView::OnFrame(uint32_t sourceId, bool keyFrame, int64_t nowMs) {
    CMutexLock lock(m_Mutex);
    bool changed = m_Tracker.OnFrame(sourceId, keyFrame, nowMs);
    if (changed)
        ++m_State.version;
    return changed;
}

// The result tells only whether the tracker saw a change. The version rises on every call, even
// when the result is false.
bool CBusView::Tick(int64_t nowMs, uint64_t residentBytes) {
    CMutexLock lock(m_Mutex);
    bool changed = m_Tracker.Tick(nowMs);
    // Rates and memory move all the time; viewers get them at the tick rate.
    m_State.residentBytes = residentBytes;
    // Sampling is off while the period is not positive. A sample is taken at the first tick at or
    // after the due time.
    if (m_HistoryPeriodMs > 0 && nowMs >= m_NextSampleMs) {
        HistorySample h;
        h.timeMs = nowMs;
        h.residentBytes = residentBytes;
        // The first sixteen streams in the tracker's order are recorded; the others are missing
        // from the plots but not from the stream list.
        for (const StreamInfo& st : m_Tracker.Streams()) {
            if (h.fps.size() == kMaxPlotted)
                break;
            h.fps.emplace_back(st.sourceId, st.fps);
        }
        m_State.history.push_back(std::move(h));
        while (m_State.history.size() > m_HistoryPoints)
            m_State.history.pop_front();
        // Counted from this tick and not from the due time: with a period of 5000, a tick at 12300
        // makes the next sample due at 17300, so a late tick causes no burst of catch-up samples.
        m_NextSampleMs = nowMs + m_HistoryPeriodMs;
    }
    ++m_State.version;
    return changed;
}

// Takes effect with the next Tick. Points already stored beyond a smaller limit go only when
// another sample is added.
void CBusView::EnableHistory(int64_t periodMs, size_t points) {
    CMutexLock lock(m_Mutex);
    m_HistoryPeriodMs = periodMs;
    m_HistoryPoints = std::min(points, kMaxHistory);
}

BusSnapshot CBusView::Snapshot() const {
    CMutexLock lock(m_Mutex);
    BusSnapshot s = m_State;
    // The streams are kept by the tracker, not in m_State, and are added under the same lock so
    // that they match the rest. The copy can then be rendered without holding it.
    s.streams = m_Tracker.Streams();
    return s;
}

// Lets a caller find out whether anything changed without copying the whole state.
uint64_t CBusView::Version() const {
    CMutexLock lock(m_Mutex);
    return m_State.version;
}

namespace {
std::string Num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}
// Milliseconds as seconds with three decimals: 1234 becomes "1.234".
std::string Seconds(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", double(ms) / 1000);
    return buf;
}
// Keeps the low 32 bits, so a negative ID shows its unsigned pattern: -2147483648 becomes
// "0x80000000". The text needs 11 of the 16 bytes.
std::string Id(int64_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<uint32_t>(id));
    return buf;
}
} // namespace

// extra is put in as it stands before the closing brace, so it must be empty or start with a comma
// and hold complete, already escaped members.
std::string ToJson(const BusSnapshot& s, std::string_view extra) {
    std::string j = "{\"version\":" + std::to_string(s.version);
    j += ",\"core\":" + JsonString(s.coreVersion);
    j += ",\"inventory\":" + std::string(s.haveInventory ? "true" : "false");
    j += ",\"plugins\":[";
    for (size_t i = 0; i < s.plugins.size(); ++i) {
        const PluginEntry& p = s.plugins[i];
        j += i ? "," : "";
        j += "{\"id\":" + JsonString(Id(p.id)) + ",\"file\":" + JsonString(p.fileName) +
             ",\"openCode\":" + std::to_string(p.openCode);
        // An unknown time is left out instead of being shown as -1.
        if (p.loadTimeMs >= 0)
            j += ",\"loadMs\":" + std::to_string(p.loadTimeMs);
        if (p.openTimeMs >= 0)
            j += ",\"openMs\":" + std::to_string(p.openTimeMs);
        j += "}";
    }
    j += "],\"failed\":[";
    for (size_t i = 0; i < s.failedFiles.size(); ++i)
        j += (i ? "," : "") + JsonString(s.failedFiles[i]);
    // Three states: a negative value, meaning no settings are known, becomes null, 0 false and
    // anything else true.
    j += "],\"throttlingEnabled\":" + std::string(s.throttlingEnabled < 0 ? "null"
                                                  : s.throttlingEnabled   ? "true"
                                                                          : "false");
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
        j += "{\"time\":" + std::to_string(l.timeMs) + ",\"source\":" + JsonString(Id(l.sourceId)) +
             ",\"text\":" + JsonString(l.text) + "}";
    }
    j += "]";
    // The member is missing while no sample exists, so a reader must not count on it.
    if (!s.history.empty()) {
        j += ",\"history\":[";
        for (size_t i = 0; i < s.history.size(); ++i) {
            const HistorySample& h = s.history[i];
            j += i ? "," : "";
            j += "{\"t\":" + std::to_string(h.timeMs) +
                 ",\"rss\":" + std::to_string(h.residentBytes) + ",\"fps\":{";
            // The rates form an object keyed by source ID, for example {"0x00000010":25.0}; a
            // stream may appear in some samples and not in others.
            for (size_t k = 0; k < h.fps.size(); ++k)
                j += (k ? "," : "") + JsonString(Id(h.fps[k].first)) + ":" + Num(h.fps[k].second);
            j += "}}";
        }
        j += "]";
    }
    j += extra;
    j += "}";
    return j;
}

// Escapes what the Prometheus text format requires in a label value: backslash, double quote and
// newline. A file name a"b becomes a\"b; without this the quote would end the value early.
std::string MetricLabel(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The two header lines have to come once per metric and before its samples, so each family is
// opened here before its loop.
void MetricFamily(std::string& m, const char* name, const char* type, const char* help) {
    m += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string ToMetrics(const BusSnapshot& s, const std::map<uint32_t, std::string>& names) {
    std::string m;
    // Labels for one source. A source without a name, or with an empty one, uses its ID as the
    // name, so the label is never empty.
    auto source = [&names](uint32_t id) {
        auto it = names.find(id);
        return "source=\"" + Id(id) + "\",name=\"" +
               MetricLabel(it == names.end() || it->second.empty() ? Id(id) : it->second) + "\"";
    };
    auto family = [&m](const char* name, const char* type, const char* help) {
        MetricFamily(m, name, type, help);
    };
    auto plugin = [](const PluginEntry& p) {
        return "id=\"" + Id(p.id) + "\",file=\"" + MetricLabel(p.fileName) + "\"";
    };
    family("vudezova_build_info", "gauge", "The core's version.");
    // The value is a constant 1; the information is in the label.
    m += "vudezova_build_info{version=\"" + MetricLabel(s.coreVersion) + "\"} 1\n";
    family("vudezova_plugin_info", "gauge", "Each plugin the core loaded, the core first.");
    for (const PluginEntry& p : s.plugins)
        m += "vudezova_plugin_info{" + plugin(p) + "} 1\n";
    family("vudezova_plugins", "gauge", "Plugins loaded by the core.");
    // The core is itself an entry of the list and is not counted: five entries give 4. The test
    // for empty keeps the unsigned subtraction from wrapping before the first inventory.
    m += "vudezova_plugins " + std::to_string(s.plugins.empty() ? 0 : s.plugins.size() - 1) + "\n";
    family("vudezova_plugins_failed", "gauge", "Plugin files that failed to load.");
    m += "vudezova_plugins_failed " + std::to_string(s.failedFiles.size()) + "\n";
    family("vudezova_plugin_open_code", "gauge", "What each plugin's Open returned (0: opened).");
    for (const PluginEntry& p : s.plugins)
        m += "vudezova_plugin_open_code{" + plugin(p) + "} " + std::to_string(p.openCode) + "\n";
    family("vudezova_plugin_load_seconds", "gauge", "Time each plugin's Load took.");
    // Plugins with an unknown time get no sample, as a 0 would look like a measurement.
    for (const PluginEntry& p : s.plugins)
        if (p.loadTimeMs >= 0)
            m += "vudezova_plugin_load_seconds{" + plugin(p) + "} " + Seconds(p.loadTimeMs) + "\n";
    family("vudezova_plugin_open_seconds", "gauge", "Time each plugin's Open took.");
    for (const PluginEntry& p : s.plugins)
        if (p.openTimeMs >= 0)
            m += "vudezova_plugin_open_seconds{" + plugin(p) + "} " + Seconds(p.openTimeMs) + "\n";
    family("vudezova_memory_throttling", "gauge", "1 while live video is refused for low memory.");
    m += "vudezova_memory_throttling " + std::string(s.throttling ? "1" : "0") + "\n";
    // While the setting is unknown the whole family is left out, header included.
    if (s.throttlingEnabled >= 0) {
        family("vudezova_memory_throttling_enabled", "gauge",
               "1 when the core may throttle live video.");
        m += "vudezova_memory_throttling_enabled " + std::to_string(s.throttlingEnabled) + "\n";
    }
    family("process_resident_memory_bytes", "gauge", "Resident memory size of the core process.");
    m += "process_resident_memory_bytes " + std::to_string(s.residentBytes) + "\n";
    family("vudezova_stream_frames_total", "counter", "Live frames handed out per source.");
    for (const StreamInfo& st : s.streams)
        m += "vudezova_stream_frames_total{" + source(st.sourceId) + "} " +
             std::to_string(st.frames) + "\n";
    family("vudezova_stream_frame_rate_hertz", "gauge",
           "Live frames per second per source, over two seconds.");
    for (const StreamInfo& st : s.streams)
        m += "vudezova_stream_frame_rate_hertz{" + source(st.sourceId) + "} " + Num(st.fps) + "\n";
    family("vudezova_stream_state", "gauge",
           "1 for the state each source's stream is in, 0 for the others.");
    // Writes four samples for each source, so the series of a state stays present with 0 after the
    // stream has left it.
    for (const StreamInfo& st : s.streams)
        for (StreamState state : {StreamState::Running, StreamState::Dropped,
                                  StreamState::Throttled, StreamState::Stopped})
            m += "vudezova_stream_state{" + source(st.sourceId) + ",state=\"" +
                 StreamStateName(state) + "\"} " + (st.state == state ? "1" : "0") + "\n";
    return m;
}

int64_t NowMs() {
    using namespace std::chrono;
    // Milliseconds since the epoch by the system clock, which can jump when the clock is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// 0 means that the size could not be read, not that no memory is used.
uint64_t ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long size = 0, resident = 0;
    // The first two fields are the total and the resident size in pages. The first is read only to
    // get to the second.
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2)
        resident = 0;
    std::fclose(f);
    // Widened before multiplying, as unsigned long may have 32 bits: 5000 pages of 4096 bytes give
    // 20480000.
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

} // namespace ox::integ
