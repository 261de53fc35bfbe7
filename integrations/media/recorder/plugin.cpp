// media-recorder: records every camera's live packets into fragmented MP4
// segments (see recorder.h). Write (dispatcher thread) keeps each payload,
// and the motion documents events mode follows, and queues them (none of a
// camera that is off); the recorder's writer thread writes and releases
// each, or holds it for a pre-roll and releases it later. Load,
// Open, Close and Unload run on the main thread.
//
// Settings (media-recorder.conf beside the executable):
//   directory = recordings          where the camera directories go
//   segment_seconds = 60            a segment ends at the first key frame
//                                   after this long (1..86400)
//   quota_bytes = 0                 closed segments are deleted, oldest
//                                   first, to stay under it; 0: no quota
//   min_free_bytes = 67108864       ... and to keep this much free; 0: none
//   queue_bytes = 67108864          packets waiting for the disk, at most;
//                                   beyond it they are dropped until the
//                                   next key frame
//   hold_bytes = 16777216           events mode: a camera's held pre-roll at
//                                   most (1 MiB..1 GiB); the oldest picture
//                                   goes first
// and the mode and retention by kind, each also as NAME.key for one camera:
//   mode = continuous               events: only motion events are written,
//                                   from pre_roll before to post_roll after;
//                                   off: the camera is not recorded
//   continuous_days = 0             footage with no event, kept; 0: no limit
//   event_days = 0                  footage of an event, kept; 0: no limit
//   continuous_bytes = 0            the camera's footage with no event at most
//   pre_roll = 5, post_roll = 10    seconds around an event that are its footage
// A camera's pins.jsonl names what retention never deletes (retention.h);
// pin requests (vudezova-media.h) edit it, on the requests' own threads
// (Read), one at a time.
#include "mediaconfig.h"
#include "mediaplugin.h"
#include "recorder.h"
#include "vudezova-mutex.h"

#include <fstream>
#include <memory>
#include <set>

using namespace ox::media;

namespace {
CMediaPlugin g_Plugin(0x00520002, "media recorder");
std::unique_ptr<CRecorder> g_pRecorder;
std::unique_ptr<CKeptQueue> g_pQueue;
std::string g_Directory; // set in Load
CMutex g_PinsMutex;      // one pin request at a time edits the pins files
// Dispatcher thread only: sources whose camera is off, so Write keeps none
// of their packets.
std::set<uint32_t> g_Off;
// Cameras' sub-streams not to be recorded: never kept nor queued.
// Dispatcher thread.
std::set<uint32_t> g_Unrecorded;

void Log(const std::string& text) { g_Plugin.Log(text); }

void PostDocument(uint32_t classes, uint32_t type, const std::string& payload) {
    _EventParmsIn in = g_Plugin.Event(classes, type, payload.data(), uint32_t(payload.size()));
    g_Plugin.Post(in);
}

void Stop() {
    if (g_pQueue)
        g_pQueue->Stop();
    if (g_pRecorder)
        g_pRecorder->Finish();
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    _LoadParmsOut& lo = g_Plugin.Load(in, out);
    CMediaConfig config("media-recorder.conf", g_Plugin.Name(), g_Plugin.Callback(), g_Plugin.Id());
    RecorderSettings s;
    s.directory = config.Text("directory", "recordings");
    s.segmentSeconds = config.Int("segment_seconds", 60, 1, 86400);
    s.quotaBytes = uint64_t(config.Int("quota_bytes", 0, 0, INT64_MAX));
    s.minFreeBytes = uint64_t(config.Int("min_free_bytes", int64_t(64) << 20, 0, INT64_MAX));
    s.queueBytes =
        uint64_t(config.Int("queue_bytes", int64_t(64) << 20, 1 << 20, int64_t(1) << 32));
    s.holdBytes = uint64_t(config.Int("hold_bytes", 16 << 20, 1 << 20, 1 << 30));
    SetRetentionPolicy(ReadRetentionPolicy(config.Raw()));
    s.policy = ConfiguredRetentionPolicy();
    g_Directory = s.directory;
    g_pRecorder = std::make_unique<CRecorder>(s, PostDocument, Log);
    // The writer wakes every 20 ms for what all cameras sent, not per packet.
    g_pQueue = std::make_unique<CKeptQueue>(
        g_Plugin.Callback(), g_Plugin.Id(), s.queueBytes,
        [](KeptEvent& e) { e.held = g_pRecorder->Handle(e); }, 20);
    g_pRecorder->SetQueuedBytes([] { return g_pQueue->Bytes(); });
    g_pRecorder->SetRelease([](void* data) {
        vdz_post_event(g_Plugin.Callback(), g_Plugin.Id(), EVT_RELEASE, 0, data, 0);
    });
    lo.masks[0] = VDZ_MEDIA_MASK_LIVE | VDZ_MEDIA_MASK_LIVE_AUDIO;
    lo.masks[3] = VDZ_MEDIA_MASK_PIN;
    lo.masks[4] = VDZ_MEDIA_MASK_MOTION; // events mode writes on them
    lo.wantsWriteEvents = 1;
    lo.wantsAsyncReader = 1;
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    if (!g_pRecorder->Startup())
        return 1;
    const RetentionPolicy& policy = ConfiguredRetentionPolicy();
    if (policy.defaults.mode == CameraRetention::Mode::kOff)
        Log("mode = off: no camera is recorded but those given a mode of their own");
    for (const auto& [name, r] : policy.cameras)
        if (r.mode == CameraRetention::Mode::kOff &&
            policy.defaults.mode != CameraRetention::Mode::kOff)
            Log("camera " + name + " is not recorded (" + name + ".mode = off)");
    if (!g_pQueue->Start()) {
        Log("cannot start the writer thread");
        return 1;
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    auto* wi = static_cast<_WriteParmsIn*>(in);
    auto* wo = static_cast<_WriteParmsOut*>(out);
    const _EventFields& e = wi->event;
    const bool motion = (e.classes & EVT_SUB4) && e.type == VDZ_MEDIA_TYPE_MOTION;
    if (!g_pQueue ||
        (!motion && (!(e.classes & EVT_VIDEO) ||
                     (e.type != VDZ_MEDIA_TYPE_PACKET && e.type != VDZ_MEDIA_TYPE_PARAMS &&
                      e.type != VDZ_MEDIA_TYPE_AUDIO && e.type != VDZ_MEDIA_TYPE_AUDIO_PARAMS))))
        return 0;
    if (e.type == VDZ_MEDIA_TYPE_PARAMS) {
        StreamParams p;
        if (DecodeParams(e.data, e.length, p) &&
            g_pRecorder->ModeOf(p.name) == CameraRetention::Mode::kOff)
            g_Off.insert(e.sourceId);
        else
            g_Off.erase(e.sourceId);
    }
    if ((e.type == VDZ_MEDIA_TYPE_PACKET || e.type == VDZ_MEDIA_TYPE_AUDIO) &&
        g_Off.count(e.sourceId))
        return 0;
    if (e.type == VDZ_MEDIA_TYPE_PARAMS) {
        _MediaStreamDetail tie;
        if (vdz_media_get_stream(&e.detail, &tie) && (tie.flags & VDZ_STREAM_SUB) &&
            !(tie.flags & VDZ_STREAM_RECORD))
            g_Unrecorded.insert(e.sourceId);
        else
            g_Unrecorded.erase(e.sourceId);
    }
    if (g_Unrecorded.count(e.sourceId))
        return 0;
    if (g_pQueue->Push(e))
        wo->keep = e.data != nullptr && e.length > 0;
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    Stop();
    if (g_pRecorder) {
        const RecorderCounts& n = g_pRecorder->Counts();
        Log(std::to_string(n.segments) + " segments, " + std::to_string(n.frames) + " frames, " +
            std::to_string(n.bytes) + " bytes recorded; " + std::to_string(n.lost) +
            " frames lost, " + std::to_string(g_pQueue->Dropped()) + " dropped for a full queue");
        if (n.pausedUs > 0)
            Log("recording paused for " + std::to_string(n.pausedUs / 1000000) +
                " s in all (a full disk, the free-space floor or pinned footage)");
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    Stop();
    if (g_pRecorder) {
        std::ofstream stats("media-recorder.stats");
        const RecorderCounts& n = g_pRecorder->Counts();
        stats << "segments=" << n.segments << "\nframes=" << n.frames << "\nbytes=" << n.bytes
              << "\nskipped=" << n.skipped << "\nlost=" << n.lost
              << "\ndropped=" << g_pQueue->Dropped()
              << "\ndeleted=" << g_pRecorder->Retention().Deleted()
              << "\nwrite_errors=" << n.writeErrors << "\nunheld=" << n.unheld
              << "\npaused_seconds=" << n.pausedUs / 1000000 << "\n";
        for (const auto& [id, frames] : g_pRecorder->FramesByCamera())
            stats << "camera." << id << ".frames=" << frames << "\n";
    }
    g_pQueue.reset();
    g_pRecorder.reset();
    return 0;
}

VDZ_PLUGIN_ENTRY(Read) {
    (void)out;
    auto* ri = static_cast<_ReadParmsIn*>(in);
    if (ri->replyKey == 0)
        return 0; // the asynchronous reader: nothing to do
    const std::string_view request(static_cast<const char*>(ri->data), ri->data ? ri->length : 0);
    std::string reply;
    {
        CMutexLock lock(g_PinsMutex);
        reply = EditPins(g_Directory, request);
    }
    _EventParmsIn e =
        g_Plugin.Event(EVT_SUB3, VDZ_MEDIA_TYPE_PIN_REQUEST, reply.data(), uint32_t(reply.size()));
    e.replyKey = ri->replyKey;
    g_Plugin.Post(e);
    if (reply.find("\"ok\":true") == std::string::npos)
        Log("pin request refused: " + reply);
    return 0;
}
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
