// The journal plugin's entry points: every log line on the bus goes to the
// system log with the file name and ID of the plugin that posted it, and
// under a unit with WatchdogSec= systemd hears that the bus delivers. Load,
// Open and Close run on the main thread; Write and IOCTL on the dispatcher,
// which alone touches g_Names and g_Held. The forwarder and the watchdog
// have their own threads.
#include "busview.h"
#include "forwarder.h"
#include "pluginglue.h"
#include "vudezova-settings.h"
#include "watchdog.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <syslog.h>
#include <vector>

using namespace ox::integ;
using namespace ox::journal;

namespace {
constexpr uint32_t kPluginId = 0x00510003;
// Lines that come before the inventory (posted from Load or Open) wait for
// the file names it gives, up to this many.
constexpr size_t kMaxHeld = 256;

PluginEventFn g_Post = nullptr;
std::unique_ptr<CJournalForwarder> g_pForwarder; // from Load to Unload
std::unique_ptr<CServiceWatchdog> g_pWatchdog;   // from Open to Close
int g_DefaultPriority = LOG_INFO;
bool g_bHaveInventory = false;           // dispatcher
std::map<uint32_t, std::string> g_Names; // dispatcher
std::vector<LogRecord> g_Held;           // dispatcher

struct PriorityName {
    const char* name;
    int priority;
};
const PriorityName kPriorities[] = {
    {"emerg", LOG_EMERG},     {"alert", LOG_ALERT},   {"crit", LOG_CRIT}, {"err", LOG_ERR},
    {"warning", LOG_WARNING}, {"notice", LOG_NOTICE}, {"info", LOG_INFO}, {"debug", LOG_DEBUG},
};

int ReadPriority(vdz_settings& s) {
    const char* text = vdz_settings_text(&s, "priority", "info", 1, 16);
    for (const PriorityName& p : kPriorities)
        if (std::strcmp(text, p.name) == 0)
            return p.priority;
    vdz_settings_refuse(&s, vdz_settings_find(&s, "priority"),
                        "is not a priority (emerg, alert, crit, err, warning, notice, info, debug)",
                        "info");
    return LOG_INFO;
}

Route ReadRoute(vdz_settings& s) {
    const std::string text = vdz_settings_text(&s, "target", "auto", 1, 16);
    if (text == "journal")
        return Route::Journal;
    if (text == "syslog")
        return Route::Syslog;
    if (text != "auto")
        vdz_settings_refuse(&s, vdz_settings_find(&s, "target"), "is not auto, journal or syslog",
                            "auto");
    return Route::Auto;
}

std::string NameOf(uint32_t id) {
    auto it = g_Names.find(id);
    if (it != g_Names.end() && !it->second.empty())
        return it->second;
    return id == PLUGIN_ID_CORE ? "vuDezova" : "";
}

void Forward(LogRecord r) {
    if (r.fileName.empty())
        r.fileName = NameOf(r.sourceId);
    g_pForwarder->Submit(std::move(r));
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    g_Post = li->eventCallback;
    vdz_settings settings;
    vdz_settings_init(&settings, "journal", g_Post, kPluginId);
    vdz_settings_read(&settings, "journal.conf");
    g_DefaultPriority = ReadPriority(settings);
    const Route route = ReadRoute(settings);
    const std::string identifier = vdz_settings_text(&settings, "identifier", "ruvedudivo", 1, 64);
    const long long queue = vdz_settings_int(&settings, "queue", 4096, 16, 1000000);
    vdz_settings_done(&settings);
    g_pForwarder = std::make_unique<CJournalForwarder>(identifier, route, size_t(queue));
    g_bHaveInventory = false;
    g_Names.clear();
    g_Held.clear();
    lo->id = kPluginId;
    lo->masks[PLUGIN_MASK_LOG] = PLUGIN_MASK_ALL;
    lo->masks[PLUGIN_MASK_SUB8] = VDZ_DISPATCH_KEY(kProbeType);
    lo->wantsWriteEvents = 1;
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    g_pForwarder->Start();
    // systemd's own test (sd_watchdog_enabled) also wants WATCHDOG_PID to
    // name this process, which it cannot under Type=forking: the daemon run
    // is a child of the process systemd started.
    const int64_t us = CServiceWatchdog::IntervalUs(std::getenv("WATCHDOG_USEC"));
    if (us > 0 && std::getenv("NOTIFY_SOCKET") != nullptr) {
        g_pWatchdog = std::make_unique<CServiceWatchdog>(g_Post, kPluginId, us);
        g_pWatchdog->Start();
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    g_pWatchdog.reset();
    // The dispatcher has ended: what still waits for names goes without.
    for (LogRecord& r : g_Held)
        Forward(std::move(r));
    g_Held.clear();
    g_pForwarder->Stop();
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    g_pForwarder.reset();
    return 0;
}

VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)

VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)out;
    auto* io = static_cast<_IOCTLParmsIn*>(in);
    if (io->code != IOCTL_CODE_BROADCAST || !io->data || !io->length)
        return 0;
    CBusView view(0);
    if (view.OnBroadcast(std::string_view(static_cast<const char*>(io->data), io->length)) !=
        Broadcast::Inventory)
        return 0;
    g_Names.clear();
    for (const PluginEntry& p : view.Snapshot().plugins)
        g_Names[static_cast<uint32_t>(p.id)] = p.fileName;
    g_bHaveInventory = true;
    for (LogRecord& r : g_Held)
        Forward(std::move(r));
    g_Held.clear();
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const _EventFields& e = static_cast<_WriteParmsIn*>(in)->event;
    if ((e.classes & kProbeClass) && e.type == kProbeType && e.sourceId == kPluginId) {
        if (g_pWatchdog)
            g_pWatchdog->OnProbe();
        return 0;
    }
    if (!IsLogLine(e) || !g_pForwarder)
        return 0;
    LogRecord r;
    r.sourceId = e.sourceId;
    r.priority = VDZ_LOG_PRIORITY_OF(e.detail, g_DefaultPriority);
    r.text = LogText(e.data, e.length);
    if (!g_bHaveInventory && g_Names.count(e.sourceId) == 0 && g_Held.size() < kMaxHeld)
        g_Held.push_back(std::move(r));
    else
        Forward(std::move(r));
    return 0;
}
