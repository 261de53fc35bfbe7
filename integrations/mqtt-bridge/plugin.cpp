// The MQTT bridge plugin's entry points. Load, Open, Close and Unload run
// on the main thread, Write and IOCTL on the dispatcher; the broker
// connection has a thread of its own, which Close ends.
#include "bridge.h"
#include "pluginglue.h"
#include "settings.h"
#include "vudezova-media.h"

#include <memory>
#include <mosquitto.h>

using namespace ox::integ;

namespace {
// Connects the host's plugin calls to one CMqttBridge. Load builds it from the settings file, Open
// starts it once the mosquitto library is up, Close stops it and Unload destroys it. In between,
// Write sorts events by kind and hands them to the bridge, and IOCTL passes on broadcasts.
constexpr uint32_t kPluginId = 0x00510001;
PluginEventFn g_Post = nullptr;         // set in Load
std::unique_ptr<CMqttBridge> g_pBridge; // from Load to Unload
bool g_bLibrary = false;                // main thread
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    g_Post = li->eventCallback;
    vdz_settings file;
    vdz_settings_init(&file, "mqtt bridge", g_Post, kPluginId);
    vdz_settings_read(&file, "mqtt-bridge.conf");
    const BridgeSettings settings = BridgeSettings::From(file);
    vdz_settings_done(&file);
    g_pBridge = std::make_unique<CMqttBridge>(settings, kPluginId, g_Post);
    SubscribeToAll(*lo, kPluginId);
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    // libmosquitto must be initialised before its other calls, so the bridge starts only on
    // success.
    g_bLibrary = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
    if (g_bLibrary && g_pBridge)
        g_pBridge->Start();
    return g_bLibrary ? 0 : 1;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    if (g_pBridge)
        g_pBridge->Stop();
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    // The bridge goes first, so that nothing of it outlives the library. The flag is then cleared,
    // which keeps a second Unload from cleaning up twice.
    g_pBridge.reset();
    if (g_bLibrary)
        mosquitto_lib_cleanup();
    g_bLibrary = false;
    return 0;
}

VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)

VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)out;
    auto* io = static_cast<_IOCTLParmsIn*>(in);
    if (io->code != IOCTL_CODE_BROADCAST || !g_pBridge || !io->data || !io->length)
        return 0;
    g_pBridge->OnBroadcast(std::string_view(static_cast<const char*>(io->data), io->length));
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const _EventFields& e = static_cast<_WriteParmsIn*>(in)->event;
    if (!g_pBridge)
        return 0;
    const std::string& root = g_pBridge->Root();
    // A reply the bridge claims ends here; any other event goes on, and as the tests below are not
    // exclusive, one event can serve several.
    if (e.replyKey && e.sourceId && g_pBridge->OnReply(e.replyKey, Payload(e)))
        return 0;
    if (IsLiveFrame(e)) {
        // Read once, so the view and the key frame handler see the same time.
        const int64_t now = NowMs();
        g_pBridge->View().OnFrame(e.sourceId, e.detail.video.keyFrame == 1, now);
        if (e.detail.video.keyFrame == 1)
            g_pBridge->OnKeyFrame(e.sourceId, now);
    }
    if (IsAlarm(e))
        g_pBridge->OnAlarm(Payload(e));
    if ((e.classes & EVT_SUB4) && e.sourceId && e.type == VDZ_MEDIA_TYPE_CAMERA)
        g_pBridge->OnCameraDocument(Payload(e));
    if ((e.classes & EVT_SUB4) && e.sourceId && e.type == VDZ_MEDIA_TYPE_SEGMENT)
        g_pBridge->OnSegmentDocument(Payload(e));
    if ((e.classes & EVT_SUB4) && e.sourceId && e.type == VDZ_MEDIA_TYPE_MOTION)
        g_pBridge->OnMotionDocument(Payload(e));
    if (IsLogLine(e)) {
        // 0x, eight digits and the NUL take 11 bytes, so 16 hold any ID.
        char source[16];
        std::snprintf(source, sizeof source, "0x%08x", e.sourceId);
        g_pBridge->Outbox().Push(root + "/log/" + source, std::string(Payload(e)), 0);
    }
    return 0;
}
