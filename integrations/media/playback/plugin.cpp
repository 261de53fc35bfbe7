// media-playback: serves playback requests (see vudezova-media.h) from the
// recorder's catalogues. Each request runs on a Read thread of the core's;
// Load, Close and Unload on the main thread.
//
// Settings (media-playback.conf beside the executable):
//   directory = recordings    the recorder's directory
#include "avglue.h"
#include "mediaconfig.h"
#include "mediaplugin.h"
#include "player.h"
#include "vudezova-mutex.h"

#include <chrono>

using namespace ox::media;

namespace {
CMediaPlugin g_Plugin(0x00520003, "media playback");
std::string g_Directory = "recordings";
std::atomic<bool> g_bStop{false};
CMutex g_Mutex;
CCondVar g_Idle; // with g_Mutex: a request is over
int g_Active GUARDED_BY(g_Mutex) = 0;

void Log(const std::string& text) { g_Plugin.Log(text); }

int Reply(uint32_t key, uint32_t type, const void* data, uint32_t length,
          const _MediaPacketDetail* detail) {
    _EventParmsIn in = g_Plugin.Event(EVT_VIDEO, type, data, length);
    in.replyKey = key;
    if (detail)
        vdz_media_put_packet(&in.detail, detail);
    return g_Plugin.Post(in);
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    _LoadParmsOut& lo = g_Plugin.Load(in, out);
    CMediaConfig config("media-playback.conf", g_Plugin.Name(), g_Plugin.Callback(), g_Plugin.Id());
    g_Directory = config.Text("directory", "recordings");
    lo.masks[3] = VDZ_MEDIA_MASK_REQUEST;
    lo.wantsAsyncReader = 1;
    return 0;
}

VDZ_PLUGIN_NOOP(Open)

VDZ_PLUGIN_ENTRY(Read) {
    (void)out;
    auto* ri = static_cast<_ReadParmsIn*>(in);
    if (ri->replyKey == 0)
        return 0; // the asynchronous reader: nothing to do
    {
        CMutexLock lock(g_Mutex);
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
    CMutexLock lock(g_Mutex);
    --g_Active;
    g_Idle.NotifyAll();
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool idle = false;
    {
        CMutexLock lock(g_Mutex);
        while (g_Active != 0 && g_Idle.WaitUntil(g_Mutex, deadline)) {
        }
        idle = g_Active == 0;
    }
    if (!idle)
        Log("a playback request is still running at unload");
    return 0;
}

VDZ_PLUGIN_NOOP(Write)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
