// media-playback: serves playback requests (see vudezova-media.h) from the
// recorder's catalogues. Each request runs on a Read thread of the core's;
// Load, Close and Unload on the main thread.
//
// Settings (media-playback.conf beside the executable):
//   directory = recordings    the recorder's directory
#include "avglue.h"
#include "mediaconfig.h"
#include "player.h"
#include "pluginglue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace ox::media;

namespace {
constexpr uint32_t kPluginId = 0x00520003;
PluginEventFn g_Post = nullptr;
std::string g_Directory = "recordings";
std::atomic<bool> g_bStop{false};
std::mutex g_Mutex; // guards g_Active
std::condition_variable g_Idle;
int g_Active = 0;

void Log(const std::string& text) {
    ox::integ::PostLog(g_Post, kPluginId, "media playback: " + text);
}

int Reply(uint32_t key, uint32_t type, const void* data, uint32_t length,
          const _MediaPacketDetail* detail) {
    _EventParmsIn in;
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.length = length;
    in.data = const_cast<void*>(data);
    in.sourceId = kPluginId;
    in.replyKey = key;
    in.classes = EVT_VIDEO;
    in.type = type;
    if (detail)
        vdz_media_put_packet(&in.detail, detail);
    _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
    g_Post(&in, &out);
    return out.result;
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    g_Post = li->eventCallback;
    if (!SetUpFfmpeg())
        Log("cannot keep the FFmpeg libraries loaded; they are unloaded with the plugin");
    CMediaConfig config("media-playback.conf", "media playback", g_Post, kPluginId);
    g_Directory = config.Text("directory", "recordings");
    lo->id = kPluginId;
    lo->masks[3] = VDZ_MEDIA_MASK_REQUEST;
    lo->wantsAsyncReader = 1;
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    return 0;
}

VDZ_PLUGIN_ENTRY(Read) {
    (void)out;
    auto* ri = static_cast<_ReadParmsIn*>(in);
    if (ri->replyKey == 0)
        return 0; // the asynchronous reader: nothing to do
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        if (g_bStop)
            return 0;
        ++g_Active;
    }
    const uint32_t key = ri->replyKey;
    CPlayer player(
        g_Directory,
        [key](uint32_t type, const void* data, uint32_t length, const _MediaPacketDetail* d) {
            return Reply(key, type, data, length, d);
        },
        Log, g_bStop);
    player.Serve(ri->data, ri->length);
    std::lock_guard<std::mutex> lock(g_Mutex);
    --g_Active;
    g_Idle.notify_all();
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    g_bStop = true;
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    // Read calls run in this library: they must be over before it closes.
    g_bStop = true;
    std::unique_lock<std::mutex> lock(g_Mutex);
    if (!g_Idle.wait_for(lock, std::chrono::seconds(10), [] { return g_Active == 0; }))
        Log("a playback request is still running at unload");
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)in;
    (void)out;
    return 0;
}
VDZ_PLUGIN_ENTRY(Seek) {
    (void)in;
    (void)out;
    return 0;
}
VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)in;
    (void)out;
    return 0;
}
