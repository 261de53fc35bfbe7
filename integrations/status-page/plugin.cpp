// The status page plugin's entry points. Load and Open run on the main
// thread, Write and IOCTL on the dispatcher; the server has its own
// threads, which Close ends.
#include "avglue.h"
#include "busview.h"
#include "cameras.h"
#include "config.h"
#include "httpdaemon.h"
#include "pluginglue.h"
#include "server.h"

#include <memory>

using namespace ox::integ;

namespace {
constexpr uint32_t kPluginId = 0x00510002;
constexpr const char* kSettingsFile = "status-page.conf";
PluginEventFn g_Post = nullptr;           // set in Load
std::unique_ptr<CBusView> g_pView;        // from Load to Unload
std::unique_ptr<CCameras> g_pCameras;     // from Load to Unload
std::unique_ptr<CStatusServer> g_pServer; // main thread only
StatusConfig g_Config;                    // main thread only

// The certificate's presence decides the third argument, so the refusal and the success message in
// Open name the page the same way.
std::string Where() {
    return ServedUrl(g_Config.address, g_Config.port, !g_Config.certPem.empty());
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    // This comes first because SetUpFfmpeg, PostLog and the settings reader's callback below all
    // report through it.
    g_Post = li->eventCallback;
    if (!ox::media::SetUpFfmpeg(g_Post, kPluginId))
        PostLog(g_Post, kPluginId,
                "status page: cannot keep the FFmpeg libraries loaded; they are unloaded with "
                "the plugin");
    g_Config = ReadStatusConfig(kSettingsFile,
                                [](const std::string& line) { PostLog(g_Post, kPluginId, line); });
    g_pView = std::make_unique<CBusView>(size_t(g_Config.logLines), g_Config.stallMs);
    // 150 samples spaced 2000 ms apart cover 300,000 ms.
    g_pView->EnableHistory(2000, 150); // five minutes for the plots
    g_pCameras = std::make_unique<CCameras>();
    SubscribeToAll(*lo, kPluginId);
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    // Settings that were meant to protect the page but cannot be used stop it from opening at all,
    // rather than letting it serve without them.
    if (g_Config.protectionBroken) {
        PostLog(g_Post, kPluginId,
                "status page: not serving " + Where() +
                    ": its TLS or login settings are not usable");
        return 1;
    }
    // Fields not copied here keep the ServerOptions defaults: listen stays true, idleSeconds 10
    // and tickMs 500.
    ServerOptions o;
    o.address = g_Config.address;
    o.port = g_Config.port;
    o.user = g_Config.user;
    o.password = g_Config.password;
    o.certPem = g_Config.certPem;
    o.keyPem = g_Config.keyPem;
    o.maxConnections = g_Config.maxConnections;
    o.maxPerAddress = g_Config.maxPerAddress;
    o.headerSeconds = g_Config.headerSeconds;
    o.maxEventStreams = g_Config.maxEventStreams;
    o.eventStreamSeconds = g_Config.eventStreamSeconds;
    // The server keeps a reference to the view and a plain pointer to the cameras and owns
    // neither, so both must outlive it.
    g_pServer = std::make_unique<CStatusServer>(*g_pView, g_pCameras.get());
    std::string error;
    if (!g_pServer->Start(o, error)) {
        PostLog(g_Post, kPluginId,
                "status page: cannot listen on " + g_Config.address + " port " +
                    std::to_string(g_Config.port) + ": " + error);
        g_pServer.reset();
        return 1;
    }
    PostLog(g_Post, kPluginId,
            "status page: serving " + Where() +
                LoginNote(!g_Config.user.empty(), !g_Config.certPem.empty()));
    return 0;
}

// Destroying the server runs its Stop, which joins the ticker and stops the HTTP daemon. The view
// and the cameras stay, so a later Open serves what they have gathered so far. After a failed Open
// the pointer is already null and this does nothing.
VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    g_pServer.reset();
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    // The server goes first: until its threads have ended, its ticker calls into the view and the
    // cameras, and requests read from them.
    g_pServer.reset();
    g_pView.reset();
    g_pCameras.reset();
    return 0;
}

VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)

VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)out;
    auto* io = static_cast<_IOCTLParmsIn*>(in);
    // Broadcasts without data or with zero length are dropped, as are those arriving while no view
    // exists.
    if (io->code == IOCTL_CODE_BROADCAST && g_pView && io->data && io->length)
        g_pView->OnBroadcast(std::string_view(static_cast<const char*>(io->data), io->length));
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const _EventFields& e = static_cast<_WriteParmsIn*>(in)->event;
    if (!g_pView)
        return 0;
    // One reading of the clock serves the cameras, the frame and the log line, so a single event
    // carries the same time in each.
    const int64_t now = NowMs();
    // The cameras get every event unfiltered. The tests below are independent of each other, so
    // one event may reach the view through more than one of them.
    g_pCameras->OnEvent(e, now);
    if (IsLiveFrame(e))
        g_pView->OnFrame(e.sourceId, e.detail.video.keyFrame == 1, now);
    if (IsAlarm(e))
        g_pView->OnAlarm(Payload(e));
    if (IsLogLine(e))
        g_pView->OnLog(e.sourceId, Payload(e), now);
    return 0;
}
