// media-export: an export client. It asks the player for a time range of
// one camera and writes what comes back into files (see exporter.h). Write
// runs on the dispatcher thread and keeps the replies' payloads; the
// client's own thread writes and releases them. Load, Open, Close and
// Unload run on the main thread.
//
// Settings (media-export.conf beside the executable):
//   directory = exports      where the files go
//   segment = 1              export the Nth segment the recorder closes
//                            while the core runs; 0: none
//   camera = 0x00530001      with from and to: export this camera's ...
//   from = 2026-12-18T20:15:00Z   ... recordings in [from, to) at start
//   to = 2026-12-18T20:16:00Z      (one file, see exporter.h)
#include "catalogue.h"
#include "exporter.h"
#include "mediaconfig.h"
#include "mediaplugin.h"

#include <cstring>
#include <fstream>

using namespace ox::media;

namespace {
constexpr uint32_t kReplyKey = 0x0E520004;
CMediaPlugin g_Plugin(0x00520004, "media export");
std::unique_ptr<CExporter> g_pExporter;
std::unique_ptr<CKeptQueue> g_pQueue;
int64_t g_Segment = 1;
uint32_t g_Camera = 0;
int64_t g_FromUs = 0, g_ToUs = 0;
// Dispatcher thread only.
int64_t g_SegmentsSeen = 0;
bool g_bAsked = false;

void Log(const std::string& text) { g_Plugin.Log(text); }

void Ask(uint32_t camera, int64_t fromUs, int64_t toUs) {
    _MediaPlayRequest req;
    std::memset(&req, 0, sizeof req);
    req.size = sizeof req;
    req.version = VDZ_MEDIA_VERSION;
    req.camera = camera;
    req.fromUs = fromUs;
    req.toUs = toUs;
    req.reserved = VDZ_PLAY_WITH_AUDIO;
    // From no source: a request.
    _EventParmsIn in =
        vdz_event(PLUGIN_ID_NONE, EVT_SUB3, VDZ_MEDIA_TYPE_PLAY_REQUEST, &req, sizeof req);
    in.replyKey = kReplyKey;
    g_Plugin.Post(in);
    g_bAsked = true;
    Log("asking for camera " + std::to_string(camera) + " from " + IsoTime(fromUs) +
        (toUs ? " to " + IsoTime(toUs) : std::string(" on")));
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    _LoadParmsOut& lo = g_Plugin.Load(in, out);
    CMediaConfig config("media-export.conf", g_Plugin.Name(), g_Plugin.Callback(), g_Plugin.Id());
    std::string directory = config.Text("directory", "exports");
    g_Segment = config.Int("segment", 1, 0, 1000000);
    g_Camera = uint32_t(config.Int("camera", 0, 0, 0xFFFFFFFF));
    std::string from = config.Text("from"), to = config.Text("to");
    if (!from.empty() && !ParseIsoTime(from, g_FromUs))
        Log("from: '" + from + "' is not a UTC time");
    if (!to.empty() && !ParseIsoTime(to, g_ToUs))
        Log("to: '" + to + "' is not a UTC time");
    g_pExporter = std::make_unique<CExporter>(directory, Log);
    g_pQueue = std::make_unique<CKeptQueue>(g_Plugin.Callback(), g_Plugin.Id(), uint64_t(64) << 20,
                                            [](const KeptEvent& e) { g_pExporter->Handle(e); });
    lo.masks[0] = VDZ_MEDIA_MASK_PLAY | VDZ_MEDIA_MASK_PLAY_AUDIO;
    lo.masks[4] = VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_SEGMENT);
    lo.wantsWriteEvents = 1;
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    if (!g_pQueue->Start())
        return 1;
    if (g_Camera != 0 && g_FromUs != 0)
        Ask(g_Camera, g_FromUs, g_ToUs);
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    auto* wi = static_cast<_WriteParmsIn*>(in);
    auto* wo = static_cast<_WriteParmsOut*>(out);
    const _EventFields& e = wi->event;
    if ((e.classes & EVT_SUB4) && e.type == VDZ_MEDIA_TYPE_SEGMENT) {
        SegmentDoc doc;
        if (g_bAsked || g_Segment == 0 || e.data == nullptr ||
            !FromJson(std::string(static_cast<const char*>(e.data), e.length), doc) ||
            (g_Camera != 0 && doc.camera != g_Camera))
            return 0;
        if (++g_SegmentsSeen == g_Segment)
            Ask(doc.camera, doc.startUs, doc.endUs);
        return 0;
    }
    if ((e.classes & EVT_VIDEO) && e.replyKey == kReplyKey &&
        (e.type == VDZ_MEDIA_TYPE_PLAY_PARAMS || e.type == VDZ_MEDIA_TYPE_PLAY_PACKET ||
         e.type == VDZ_MEDIA_TYPE_PLAY_END || e.type == VDZ_MEDIA_TYPE_PLAY_AUDIO ||
         e.type == VDZ_MEDIA_TYPE_PLAY_AUDIO_PARAMS) &&
        g_pQueue->Push(e))
        wo->keep = e.data != nullptr && e.length > 0;
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    if (g_pQueue)
        g_pQueue->Stop();
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    if (g_pQueue)
        g_pQueue->Stop();
    if (g_pExporter) {
        std::ofstream stats("media-export.stats");
        stats << "files=" << g_pExporter->Files().size() << "\nframes=" << g_pExporter->Frames()
              << "\ndone=" << (g_pExporter->Done() ? 1 : 0) << "\n";
        for (const std::string& f : g_pExporter->Files())
            stats << "file=" << f << "\n";
    }
    g_pQueue.reset();
    g_pExporter.reset();
    return 0;
}

VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
