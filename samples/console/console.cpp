// console - prints what the core says, one line each with a time stamp, on
// standard output: every log line on the bus (the core's and the plugins'),
// a summary of the inventory and settings broadcasts (IOCTL code 2) and the
// memory alarms (EVT_ALARM). Everything arrives on the dispatcher thread.
//
// Settings (console.conf beside console.so, key=value):
//   raw=0    1: print the XML documents as they came, too
#include "samplekit.h"

#include <map>
#include <string>
#include <tinyxml.h>
#include <vector>

namespace {

struct Console {
    long raw = 0;
    PluginEventFn post = nullptr;
    std::map<uint32_t, std::string> names; // dispatcher thread only
};

Console g_Console;

// "<time> <kind>: <text>", or "<time> log [<source>] <text>" for log lines.
void Print(const char* kind, const std::string& text, const char* separator = ": ") {
    char stamp[16];
    sk_timestamp(stamp, sizeof stamp);
    // Lines must reach a pipe at once, not when a buffer fills.
    fprintf(stdout, "%s %s%s%s\n", stamp, kind, separator, text.c_str());
    fflush(stdout);
}

// The value of attribute `name` of `e`, empty when absent.
std::string Attr(const TiXmlElement* e, const char* name) {
    const char* v = e->Attribute(name);
    return v ? v : "";
}

// Every element called `name`, in document order.
void Collect(const TiXmlNode* node, const char* name, std::vector<const TiXmlElement*>& out) {
    for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (e->ValueStr() == name)
            out.push_back(e);
        Collect(e, name, out);
    }
}
std::vector<const TiXmlElement*> Elements(const TiXmlDocument& doc, const char* name) {
    std::vector<const TiXmlElement*> found;
    Collect(&doc, name, found);
    return found;
}

std::string Hex(uint32_t id) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", id);
    return buf;
}

uint32_t IdOf(const std::string& value) {
    return static_cast<uint32_t>(strtoll(value.c_str(), nullptr, 10));
}

void Inventory(const TiXmlDocument& doc) {
    std::vector<std::string> failed;
    std::string version;
    for (const TiXmlElement* m : Elements(doc, "Module")) {
        if (Attr(m, "Version") == "not loaded")
            failed.push_back(Attr(m, "Name"));
        else if (IdOf(Attr(m, "ID")) == PLUGIN_ID_CORE)
            version = Attr(m, "Version");
    }
    std::string list;
    int count = 0;
    for (const TiXmlElement* p : Elements(doc, "Plugin")) {
        uint32_t id = IdOf(Attr(p, "ID"));
        std::string file = Attr(p, "Filename");
        if (id == PLUGIN_ID_CORE) {
            g_Console.names[id] = "core";
            continue;
        }
        if (Attr(p, "LoadTime").empty())
            continue; // a file that failed to load, listed below
        g_Console.names[id] = file;
        list +=
            (count++ ? ", " : "") + file + " (" + Hex(id) + ", open " + Attr(p, "OpenCode") + ")";
    }
    std::string text = "core " + version + ", " + std::to_string(count) + " plugins";
    if (count)
        text += ": " + list;
    if (!failed.empty()) {
        text += "; failed to load:";
        for (const std::string& f : failed)
            text += " " + f;
    }
    Print("inventory", text);
}

void Document(const std::string& text, bool alarm) {
    if (g_Console.raw)
        Print("document", text);
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    if (doc.Error() || !doc.RootElement()) {
        Print(alarm ? "alarm" : "broadcast", std::to_string(text.size()) + " bytes, not XML");
        return;
    }
    if (!alarm && !Elements(doc, "Modules").empty()) {
        Inventory(doc);
        return;
    }
    std::vector<const TiXmlElement*> memory = Elements(doc, "Memory");
    if (memory.empty()) {
        Print(alarm ? "alarm" : "broadcast", std::to_string(text.size()) + " bytes of XML");
        return;
    }
    bool throttling = Attr(memory[0], "Throttling") == "1";
    if (!alarm) {
        Print("settings",
              std::string("memory throttling ") + (throttling ? "enabled" : "disabled"));
        return;
    }
    time_t when = static_cast<time_t>(strtoll(Attr(memory[0], "Time").c_str(), nullptr, 10));
    struct tm tm;
    localtime_r(&when, &tm);
    char at[16];
    strftime(at, sizeof at, "%H:%M:%S", &tm);
    // Sent at start, when memory turns low, and once it has been ok again
    // for a while (then with the time of the last low reading).
    Print("memory alarm",
          std::string("status at ") + at +
              (throttling ? ": low, live video throttled" : ": ok, live video not throttled"));
}

std::string SourceName(uint32_t id) {
    auto it = g_Console.names.find(id);
    return it != g_Console.names.end() ? it->second : Hex(id);
}

} // namespace

SK_EXPORT int Load(void* in, void* out) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    g_Console.post = li->eventCallback;
    g_Console.names[PLUGIN_ID_CORE] = "core";
    sk_setting table[] = {{"raw", SK_INT, &g_Console.raw, 0, 1, 0}};
    sk_load_settings(reinterpret_cast<void*>(&Load), "console", g_Console.post, SK_ID_CONSOLE,
                     table, 1);
    lo->id = SK_ID_CONSOLE;
    lo->masks[2] = SK_KEY_XML;  // the memory alarm
    lo->masks[6] = 0xFFFFFFFFu; // every log line, whatever its type
    lo->wantsWriteEvents = 1;
    return 0;
}

SK_EXPORT int Open(void*, void*) { return 0; }

SK_EXPORT int Write(void* in, void*) {
    const _EventFields& ev = static_cast<_WriteParmsIn*>(in)->event;
    std::string text;
    if (ev.data != nullptr)
        text.assign(static_cast<const char*>(ev.data), ev.length);
    if (ev.classes & EVT_LOG) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        Print("log", "[" + SourceName(ev.sourceId) + "] " + text, " ");
    } else if (ev.classes & EVT_ALARM) {
        Document(text, true);
    }
    return 0;
}

SK_EXPORT int IOCTL(void* in, void*) {
    auto* io = static_cast<_IOCTLParmsIn*>(in);
    if (io->code != IOCTL_CODE_BROADCAST && io->code != IOCTL_CODE_FORCED)
        return 0;
    std::string text;
    if (io->data != nullptr)
        text.assign(static_cast<const char*>(io->data), io->length);
    if (text.compare(0, 5, "<?xml") == 0)
        Document(text, false);
    else
        Print(io->code == IOCTL_CODE_FORCED ? "forced" : "broadcast",
              std::to_string(text.size()) + " bytes");
    return 0;
}

SK_EXPORT int Close(void*, void*) { return 0; }

SK_EXPORT int Unload(void*, void*) {
    sk_write_stats("console", "unloaded=1\n");
    return 0;
}

SK_UNUSED_ENTRY(Read)
SK_UNUSED_ENTRY(Seek)
