// media-motion: motion events from the cameras' live streams (see
// analyser.h). Write (dispatcher thread) hands each camera's parameters
// and packets to that camera's analyser, which copies them; Load, Close and
// Unload run on the main thread, after the dispatcher for the last two.
//
// Settings (media-motion.conf beside the executable); each key but the
// first five may be given for one camera as NAME.key:
//   directory = recordings   where the camera directories go (the
//                            recorder's): events.jsonl and snapshots
//   cameras = front,yard     the cameras watched; none: every camera
//   max_pixels = 8294400     a larger picture is not decoded
//   queue_bytes = 8388608    per camera, packets waiting to be decoded
//   max_events = 10000       per camera, kept in its events catalogue
//   sensitivity = 50         1..100: the higher, the fainter a change counts
//   min_area = 1             percent of the watched picture that must change
//   frames_to_start = 2      analysed pictures in a row with motion
//   quiet_seconds = 5        no motion this long ends an event
//   rate = 10                pictures analysed per second, at most
//   key_frames_only = 0      1: decode only key frames of a main stream
//                            (a camera with a sub-stream is analysed on
//                            that, every picture up to the rate)
//   watch = x,y x,y x,y;...  polygons to watch (0..1); none: everything
//   ignore = x,y x,y x,y;... polygons to ignore within them
#include "analyser.h"
#include "catalogue.h"
#include "mediaplugin.h"

#include <fstream>
#include <map>
#include <memory>
#include <string_view>

using namespace ox::media;

namespace {
CMediaPlugin g_Plugin(0x00520005, "media motion");
MotionSettings g_Settings; // set in Load
// Dispatcher thread, then the main thread once the dispatcher has ended.
// A source without an analyser (not watched, or refused) maps to null.
std::map<uint32_t, std::unique_ptr<CAnalyser>> g_Analysers;
size_t g_Running = 0;

void Log(const std::string& text) { g_Plugin.Log(text); }

void PostMotion(const std::string& doc) {
    _EventParmsIn in =
        g_Plugin.Event(EVT_SUB4, VDZ_MEDIA_TYPE_MOTION, doc.data(), uint32_t(doc.size()));
    g_Plugin.Post(in);
}

// The camera whose events a stream shows: its own, or for a camera's
// sub-stream the camera it is tied to (whose main stream is then not
// analysed at all).
struct Watched {
    uint32_t camera = 0;
    std::string name;
    bool sub = false;  // the stream is the camera's sub-stream
    bool skip = false; // a main stream whose sub-stream is analysed instead
};
Watched CameraOf(uint32_t sourceId, const StreamParams& params, const _EventDetail& detail) {
    Watched w{sourceId, params.name};
    _MediaStreamDetail tie;
    if (!vdz_media_get_stream(&detail, &tie))
        return w;
    constexpr std::string_view kSuffix = "-sub";
    if ((tie.flags & VDZ_STREAM_SUB) && tie.sub == sourceId && params.name.ends_with(kSuffix)) {
        w.camera = tie.camera;
        w.name = params.name.substr(0, params.name.size() - kSuffix.size());
        w.sub = true;
    } else if (tie.sub != 0 && tie.camera == sourceId) {
        w.skip = true;
    }
    return w;
}

CAnalyser* AnalyserFor(uint32_t sourceId, const StreamParams& params, const _EventDetail& detail) {
    auto it = g_Analysers.find(sourceId);
    if (it != g_Analysers.end())
        return it->second.get();
    std::unique_ptr<CAnalyser>& slot = g_Analysers[sourceId];
    const Watched w = CameraOf(sourceId, params, detail);
    const CameraMotionSettings* found = g_Settings.For(w.name);
    if (found == nullptr || !ValidCameraName(w.name))
        return nullptr;
    if (w.skip) {
        // Said, so that a sub-stream that never comes is seen to leave the
        // camera unwatched.
        Log("camera " + w.name + ": its main stream is not analysed: its sub-stream is");
        return nullptr;
    }
    CameraMotionSettings settings = *found;
    if (w.sub) {
        // A small stream is cheap to decode whole.
        settings.keyFramesOnly = false;
        Log("camera " + w.name + ": analysed on its sub-stream " + params.name);
    }
    const CameraMotionSettings* s = &settings;
    if (g_Running == g_Settings.maxCameras) {
        Log("camera " + w.name + " not watched: " + std::to_string(g_Settings.maxCameras) +
            " cameras are");
        return nullptr;
    }
    slot = std::make_unique<CAnalyser>(w.camera, w.name, *s, g_Settings, PostMotion, Log);
    if (!slot->Start()) {
        Log("camera " + w.name + " not watched: cannot start its thread");
        slot.reset();
        return nullptr;
    }
    ++g_Running;
    return slot.get();
}

void StopAll() {
    for (auto& [id, a] : g_Analysers)
        if (a)
            a->Stop();
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    _LoadParmsOut& lo = g_Plugin.Load(in, out);
    vdz_settings s;
    vdz_settings_init(&s, g_Plugin.Name(), g_Plugin.Callback(), g_Plugin.Id());
    vdz_settings_read(&s, "media-motion.conf");
    g_Settings = TakeMotionSettings(s);
    lo.masks[PLUGIN_MASK_VIDEO] = VDZ_MEDIA_MASK_LIVE;
    lo.wantsWriteEvents = 1;
    return 0;
}

VDZ_PLUGIN_NOOP(Open)

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const _EventFields& e = static_cast<_WriteParmsIn*>(in)->event;
    if (!(e.classes & EVT_VIDEO))
        return 0;
    if (e.type == VDZ_MEDIA_TYPE_PARAMS) {
        StreamParams p;
        if (!DecodeParams(e.data, e.length, p))
            return 0;
        if (CAnalyser* a = AnalyserFor(e.sourceId, p, e.detail))
            a->PushParams(p);
    } else if (e.type == VDZ_MEDIA_TYPE_PACKET) {
        _MediaPacketDetail d;
        auto it = g_Analysers.find(e.sourceId);
        if (it != g_Analysers.end() && it->second && vdz_media_get_packet(&e.detail, &d))
            it->second->PushPacket(d, e.data, e.length);
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    StopAll();
    for (const auto& [id, a] : g_Analysers)
        if (a) {
            const AnalyserCounts n = a->Counts();
            Log("camera " + a->Name() + ": " + std::to_string(n.events) + " events, " +
                std::to_string(n.pictures) + " pictures analysed, " + std::to_string(n.dropped) +
                " packets dropped behind");
        }
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    StopAll();
    std::ofstream stats("media-motion.stats");
    for (const auto& [id, a] : g_Analysers)
        if (a) {
            const AnalyserCounts n = a->Counts();
            const std::string& p = a->Name();
            stats << p << ".packets=" << n.packets << "\n"
                  << p << ".decoded=" << n.decoded << "\n"
                  << p << ".pictures=" << n.pictures << "\n"
                  << p << ".dropped=" << n.dropped << "\n"
                  << p << ".errors=" << n.errors << "\n"
                  << p << ".events=" << n.events << "\n";
        }
    g_Analysers.clear();
    g_Running = 0;
    return 0;
}

VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
