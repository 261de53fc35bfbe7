// media-playback: serves playback requests (see vudezova-media.h) from the
// recorder's catalogues. Each request runs on a Read thread of the core's;
// Load, Close and Unload on the main thread.
//
// Settings (media-playback.conf beside the executable):
//   directory = recordings    the recorder's directory
//   max_playbacks = 4         requests served at once; more are answered
//                             busy (VDZ_PLAY_BUSY)
#include "avglue.h"
#include "mediaconfig.h"
#include "mediaplugin.h"
#include "player.h"
#include "ratelimit.h"
#include "segmentindex.h"
#include "vudezova-mutex.h"

#include <chrono>
#include <memory>

using namespace ox::media;

namespace {
CMediaPlugin g_Plugin(0x00520003, "media playback");
std::unique_ptr<CSegmentIndex> g_pIndex; // made in Load, before any request
int g_MaxPlaybacks = 4;
std::atomic<bool> g_bStop{false};
CMutex g_Mutex;
CCondVar g_Idle; // with g_Mutex: a request is over
int g_Active GUARDED_BY(g_Mutex) = 0;
CRateLimit g_BadLog GUARDED_BY(g_Mutex){10000000}; // malformed requests: a line in 10 s

void Log(const std::string& text) { g_Plugin.Log(text); }

void NoteBadRequest(const std::string& why) {
    uint64_t count = 0;
    {
        CMutexLock lock(g_Mutex);
        if (!g_BadLog.Note(NowMonoUs(), count))
            return;
    }
    Log(why + (count > 1 ? " (" + std::to_string(count) + " malformed requests since the last line)"
                         : std::string()));
}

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
    g_pIndex = std::make_unique<CSegmentIndex>(config.Text("directory", "recordings"));
    g_MaxPlaybacks = int(config.Int("max_playbacks", 4, 1, 64));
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
    const uint32_t key = ri->replyKey;
    CPlayer player(
        *g_pIndex,
        [key](uint32_t type, const void* data, uint32_t length, const _MediaPacketDetail* d) {
            return Reply(key, type, data, length, d);
        },
        Log, g_bStop);
    bool busy = false;
    {
        CMutexLock lock(g_Mutex);
        if (g_bStop)
            return 0;
        busy = g_Active >= g_MaxPlaybacks;
        if (!busy)
            ++g_Active;
    }
    if (busy) {
        player.Refuse(VDZ_PLAY_BUSY);
        return 0;
    }
    std::string why;
    const bool wellFormed = player.Serve(ri->data, ri->length, why);
    {
        CMutexLock lock(g_Mutex);
        --g_Active;
    }
    g_Idle.NotifyAll();
    if (!wellFormed)
        NoteBadRequest(why);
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
