// The live view plugin's entry points. Load and Open run on the main
// thread, Write on the dispatcher (which only hands packets to the hub,
// segment documents to the range cache and names to the camera table),
// Read on the core's request threads (clip requests);
// the server has its own threads, which Close ends.
#include "clips.h"
#include "httpdaemon.h"
#include "liveconfig.h"
#include "livehub.h"
#include "mediaplugin.h"
#include "server.h"

#include <atomic>
#include <cJSON.h>
#include <cstring>
#include <memory>

using namespace ox::live;

namespace {
ox::media::CMediaPlugin g_Plugin(0x00520010, "live view");
LiveConfig g_Config;                    // written in Load, read after it
std::unique_ptr<CLiveHub> g_pHub;       // from Load to Unload
std::unique_ptr<CRangeCache> g_pRanges; // from Load to Unload
std::unique_ptr<CLiveServer> g_pServer; // main thread only
std::atomic<bool> g_bServing{false};    // what the request threads see of it

std::string Where() {
    return ox::integ::ServedUrl(g_Config.address, g_Config.port, !g_Config.certPem.empty());
}

// A camera document's ID and name into the table; the rest is the range
// cache's.
void NoteName(const char* data, uint32_t length) {
    cJSON* j = cJSON_ParseWithLength(data, length);
    const cJSON* camera = cJSON_GetObjectItemCaseSensitive(j, "camera");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(j, "name");
    if (cJSON_IsNumber(camera) && cJSON_IsString(name) && camera->valuedouble >= 1 &&
        camera->valuedouble <= double(UINT32_MAX))
        KnownCameras().Note(uint32_t(camera->valuedouble), name->valuestring);
    cJSON_Delete(j);
}

bool Recorded(uint32_t camera) {
    std::string dir;
    return g_pRanges && g_pRanges->CameraDir(camera, dir);
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    _LoadParmsOut& lo = g_Plugin.Load(in, out);
    g_Config = ReadLiveConfig("live-view.conf", "status-page.conf", "media-recorder.conf",
                              g_Plugin.Callback(), g_Plugin.Id());
    g_pHub = std::make_unique<CLiveHub>(g_Config.limits, SuspendConnection, ResumeConnection);
    g_pRanges = std::make_unique<CRangeCache>(g_Config.ranges, SuspendConnection, ResumeConnection);
    lo.masks[PLUGIN_MASK_VIDEO] = VDZ_MEDIA_MASK_LIVE | VDZ_MEDIA_MASK_LIVE_AUDIO;
    lo.masks[PLUGIN_MASK_SUB4] = VDZ_MEDIA_MASK_DOCUMENTS; // where the recordings are
    lo.masks[PLUGIN_MASK_SUB3] = VDZ_MEDIA_MASK_CLIP;
    lo.wantsWriteEvents = 1;
    lo.wantsAsyncReader = 1;
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    if (g_Config.protectionBroken) {
        g_Plugin.Log("not serving " + Where() +
                     ": the TLS or login settings of status-page.conf are not usable");
        return 1;
    }
    LiveServerOptions o;
    o.address = g_Config.address;
    o.port = g_Config.port;
    o.user = g_Config.user;
    o.password = g_Config.password;
    o.certPem = g_Config.certPem;
    o.keyPem = g_Config.keyPem;
    o.idleSeconds = g_Config.idleSeconds;
    o.statusPort = g_Config.statusPort;
    o.preRollSeconds = g_Config.preRollSeconds;
    // Room for every viewer and a few page requests besides.
    o.maxConnections = int(g_Config.limits.maxViewers) + 16;
    std::string error;
    CRangeCache* ranges = g_pRanges.get();
    if (!g_pRanges->Start(error)) {
        g_Plugin.Log("no recorded ranges: " + error);
        ranges = nullptr;
    }
    g_pServer = std::make_unique<CLiveServer>(*g_pHub, ranges);
    if (!g_pServer->Start(o, error)) {
        g_Plugin.Log("cannot listen on " + g_Config.address + " port " +
                     std::to_string(g_Config.port) + ": " + error);
        g_pServer.reset();
        return 1;
    }
    g_bServing = true;
    g_Plugin.Log("serving " + Where() +
                 ox::integ::LoginNote(!g_Config.user.empty(), !g_Config.certPem.empty()));
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    // The cache first: it answers the connections waiting for a range, so
    // none is suspended when the server stops.
    g_bServing = false;
    if (g_pRanges)
        g_pRanges->Stop();
    g_pServer.reset();
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    if (g_pRanges)
        g_pRanges->Stop();
    g_pServer.reset();
    g_pHub.reset();
    g_pRanges.reset();
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const _EventFields& e = static_cast<_WriteParmsIn*>(in)->event;
    if (!g_pHub)
        return 0;
    if ((e.classes & EVT_SUB4) && e.type == VDZ_MEDIA_TYPE_SEGMENT && e.data && e.length) {
        g_pRanges->OnSegment(std::string(static_cast<const char*>(e.data), e.length));
        return 0;
    }
    if ((e.classes & EVT_SUB4) && e.type == VDZ_MEDIA_TYPE_CAMERA && e.data && e.length) {
        if (e.length <= 4096)
            NoteName(static_cast<const char*>(e.data), e.length);
        g_pRanges->OnCamera(std::string(static_cast<const char*>(e.data), e.length));
        return 0;
    }
    if (!(e.classes & EVT_VIDEO))
        return 0;
    if (e.type == VDZ_MEDIA_TYPE_PARAMS) {
        _MediaParams p;
        if (e.data && e.length >= sizeof p) {
            std::memcpy(&p, e.data, sizeof p);
            KnownCameras().Note(e.sourceId,
                                std::string_view(p.name, strnlen(p.name, sizeof p.name)));
        }
        g_pHub->OnParams(e.sourceId, e.data, e.length);
    } else if (e.type == VDZ_MEDIA_TYPE_PACKET) {
        _MediaPacketDetail d;
        if (vdz_media_get_packet(&e.detail, &d))
            g_pHub->OnPacket(e.sourceId, d, e.data, e.length);
    } else if (e.type == VDZ_MEDIA_TYPE_AUDIO_PARAMS) {
        g_pHub->OnAudioParams(e.sourceId, e.data, e.length);
    } else if (e.type == VDZ_MEDIA_TYPE_AUDIO) {
        _MediaPacketDetail d;
        if (vdz_media_get_packet(&e.detail, &d))
            g_pHub->OnAudio(e.sourceId, d, e.data, e.length);
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Read) {
    (void)out;
    auto* ri = static_cast<_ReadParmsIn*>(in);
    if (ri->replyKey == 0)
        return 0; // the asynchronous reader: nothing to do
    ClipContext at{Where(), g_Config.ranges.maxRangeUs, &Recorded};
    const std::string reply =
        g_bServing ? ClipReply(std::string_view(static_cast<const char*>(ri->data),
                                                ri->data ? ri->length : 0),
                               KnownCameras(), at)
                   : std::string("{\"ok\":false,\"error\":\"the live view is not serving\"}");
    _EventParmsIn e =
        g_Plugin.Event(EVT_SUB3, VDZ_MEDIA_TYPE_CLIP_REQUEST, reply.data(), uint32_t(reply.size()));
    e.replyKey = ri->replyKey;
    g_Plugin.Post(e);
    return 0;
}

VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
