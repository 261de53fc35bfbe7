// The status page plugin's entry points. Load and Open run on the main
// thread, Write and IOCTL on the dispatcher; the server has its own thread,
// which Close ends.
#include "busview.h"
#include "httpserver.h"
#include "pluginglue.h"
#include "vudezova-settings.h"

#include <memory>

using namespace ox::integ;

namespace {
constexpr uint32_t kPluginId = 0x00510002;
PluginEventFn g_Post = nullptr;                // set in Load
std::unique_ptr<CBusView> g_pView;             // from Load to Unload
std::unique_ptr<CStatusServer> g_pServer;      // main thread only
std::string g_Address = "127.0.0.1";
int g_Port = 8089;
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    g_Post = li->eventCallback;
    vdz_settings settings;
    vdz_settings_init(&settings, "status page", g_Post, kPluginId);
    vdz_settings_read(&settings, "status-page.conf");
    g_Address = vdz_settings_text(&settings, "address", "127.0.0.1", 1, 253);
    g_Port = int(vdz_settings_int(&settings, "port", 8089, 1, 65535));
    const long long logLines = vdz_settings_int(&settings, "log_lines", 50, 0, 1000);
    const long long stallMs = vdz_settings_int(&settings, "stall_ms", 3000, 100, 3600000);
    vdz_settings_done(&settings);
    g_pView = std::make_unique<CBusView>(size_t(logLines), stallMs);
    SubscribeToAll(*lo, kPluginId);
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in; (void)out;
    g_pServer = std::make_unique<CStatusServer>(*g_pView);
    std::string error;
    if (!g_pServer->Start(g_Address, g_Port, error)) {
        PostLog(g_Post, kPluginId,
                "status page: cannot listen on " + g_Address + " port " + std::to_string(g_Port) +
                    ": " + error);
        g_pServer.reset();
        return 1;
    }
    PostLog(g_Post, kPluginId,
            "status page: serving http://" + g_Address + ":" + std::to_string(g_Port) + "/");
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in; (void)out;
    g_pServer.reset();
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in; (void)out;
    g_pServer.reset();
    g_pView.reset();
    return 0;
}

VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)out;
    auto* io = static_cast<_IOCTLParmsIn*>(in);
    if (io->code == IOCTL_CODE_BROADCAST && g_pView && io->data && io->length)
        g_pView->OnBroadcast(std::string_view(static_cast<const char*>(io->data), io->length));
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const _EventFields& e = static_cast<_WriteParmsIn*>(in)->event;
    if (!g_pView) return 0;
    if (IsLiveFrame(e))
        g_pView->OnFrame(e.sourceId, e.detail.video.keyFrame == 1, NowMs());
    if (IsAlarm(e)) g_pView->OnAlarm(Payload(e));
    if (IsLogLine(e)) g_pView->OnLog(e.sourceId, Payload(e), NowMs());
    return 0;
}
