// media-source: live video from cameras, files, network streams and V4L2
// devices onto the bus, one camera per thread (see camera.h). Load, Open,
// Close and Unload run on the main thread.
//
// Settings (media-source.conf beside the executable):
//   cameras = front,yard       the cameras' names; each has NAME.* keys
//   NAME.url = rtsp://...      what to open: a file, rtsp://, http://,
//                              udp://, or a device such as /dev/video0
//   NAME.id = 0x00530001       its source ID (default 0x00530001 + index)
//   NAME.format = v4l2         force an input format (devices)
//   NAME.transport = tcp       rtsp: tcp (default) or udp
//   NAME.options = k=v,k=v     further libavformat input options
//   NAME.loop = 0              a file starts over at its end
//   NAME.realtime = 1          a file is sent at its own pace
//   NAME.timeout_ms = 5000     silence after which the input counts as lost
//   NAME.tolerance_ms = 3000   how far its time stamps may stray from the
//                              clock before they count as broken
//   NAME.max_pixels = 33554432 width x height at most; a larger camera is
//                              refused before any of it is decoded
//   NAME.retry_min_ms = 500    first back-off after an outage; doubles
//   NAME.retry_max_ms = 30000  up to this
//   NAME.sub_url = rtsp://...  the camera's smaller stream, for detection and
//                              live view: its own source "NAME-sub" with the
//                              main stream's settings but for its URL
//   NAME.sub_id = ...          its source ID (default NAME.id + 0x8000)
//   NAME.record_sub = 0        1: the recorder records the smaller stream too
// Without "cameras", the keys without "NAME." describe one camera "camera".
#include "camera.h"
#include "catalogue.h"
#include "mediaconfig.h"
#include "mediaplugin.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

using namespace ox::media;

namespace {
constexpr uint32_t kFirstCameraId = 0x00530001;
constexpr uint32_t kSubIdOffset = 0x8000;
CMediaPlugin g_Plugin(0x00520001, "media source");
std::vector<CameraSettings> g_Settings;          // main thread
std::vector<std::unique_ptr<CCamera>> g_Cameras; // main thread
std::vector<std::string> g_LeftBehind;           // cameras whose thread still runs
// Which camera each source's stream is of. Filled in Load, then only read,
// by the cameras' threads as they post (a left-behind one included).
std::map<uint32_t, _MediaStreamDetail> g_Ties;

void Log(const std::string& text) { g_Plugin.Log(text); }

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        if (b != std::string::npos)
            out.push_back(item.substr(b, e - b + 1));
    }
    return out;
}

// The cameras' posts pass through here, so that each parameters event
// carries its stream's tie and each camera document the other stream's ID.
// Camera threads.
int TiedPost(_EventParmsIn* in, _EventParmsOut* out) {
    const PluginEventFn post = g_Plugin.Callback();
    auto it = g_Ties.find(in->sourceId);
    if (it == g_Ties.end())
        return post(in, out);
    const _MediaStreamDetail& tie = it->second;
    if ((in->classes & EVT_VIDEO) && in->type == VDZ_MEDIA_TYPE_PARAMS) {
        vdz_media_put_stream(&in->detail, &tie);
    } else if ((in->classes & EVT_SUB4) && in->type == VDZ_MEDIA_TYPE_CAMERA && in->data &&
               tie.sub != 0) {
        std::string doc(static_cast<const char*>(in->data), in->length);
        const size_t comma = doc.find(',');
        if (comma != std::string::npos) {
            const bool sub = (tie.flags & VDZ_STREAM_SUB) != 0;
            doc.insert(comma + 1, sub ? "\"main\":" + std::to_string(tie.camera) + ","
                                      : "\"sub\":" + std::to_string(tie.sub) + ",");
            _EventParmsIn copy = *in;
            copy.data = doc.data();
            copy.length = uint32_t(doc.size());
            return post(&copy, out);
        }
    }
    return post(in, out);
}

_MediaStreamDetail Tie(uint32_t camera, uint32_t sub, uint8_t flags) {
    _MediaStreamDetail t;
    std::memset(&t, 0, sizeof t);
    t.size = VDZ_MEDIA_STREAM_SIZE;
    t.version = VDZ_MEDIA_VERSION;
    t.camera = camera;
    t.sub = sub;
    t.flags = flags;
    return t;
}

bool Taken(const CameraSettings& s) {
    for (const CameraSettings& o : g_Settings)
        if (o.id == s.id || o.name == s.name)
            return true;
    return false;
}

// A camera's smaller stream: the main one's settings but for its URL, name
// and ID, so the same probe bounds and back-offs hold for it.
struct SubStream {
    CameraSettings settings;
    bool record = false;
};

void ReadSettings() {
    CMediaConfig config("media-source.conf", g_Plugin.Name(), g_Plugin.Callback(), g_Plugin.Id());
    std::vector<std::string> names = SplitList(config.Text("cameras"));
    std::vector<SubStream> subs;
    bool single = names.empty();
    if (single && config.Has("url"))
        names.push_back("camera");
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!ValidCameraName(name)) {
            Log("ignoring camera '" + name + "': a name is 1 to 31 of A-Z a-z 0-9 _ -");
            continue;
        }
        std::string p = single ? "" : name + ".";
        CameraSettings s;
        s.name = name;
        s.id = uint32_t(config.Int(p + "id", kFirstCameraId + int64_t(i), 1, 0x7FFFFFFF));
        s.url = config.Secret(p + "url");
        s.format = config.Text(p + "format");
        s.transport = config.Text(p + "transport");
        if (s.transport.empty() && s.url.rfind("rtsp://", 0) == 0)
            s.transport = "tcp";
        s.options = config.Text(p + "options");
        s.loop = config.Int(p + "loop", 0, 0, 1) != 0;
        s.realtime = config.Int(p + "realtime", 1, 0, 1) != 0;
        s.timeoutMs = config.Int(p + "timeout_ms", 5000, 100, 600000);
        s.toleranceMs = config.Int(p + "tolerance_ms", 3000, 100, 600000);
        s.maxPixels = config.Int(p + "max_pixels", int64_t(1) << 25, 64, int64_t(1) << 30);
        s.retryMinMs = config.Int(p + "retry_min_ms", 500, 10, 600000);
        s.retryMaxMs = config.Int(p + "retry_max_ms", 30000, s.retryMinMs, 3600000);
        if (s.url.empty()) {
            Log("ignoring camera " + name + ": no url");
            continue;
        }
        if (s.transport != "" && s.transport != "tcp" && s.transport != "udp") {
            Log("camera " + name + ": transport '" + s.transport +
                "' is neither tcp nor udp; using tcp");
            s.transport = "tcp";
        }
        // Read before the camera may be refused, so that no key of it is
        // reported unknown.
        SubStream sub;
        sub.settings = s;
        sub.settings.url = config.Secret(p + "sub_url");
        sub.settings.id = uint32_t(
            config.Int(p + "sub_id", std::min<int64_t>(int64_t(s.id) + kSubIdOffset, 0x7FFFFFFF), 1,
                       0x7FFFFFFF));
        sub.settings.name = name + "-sub";
        sub.record = config.Int(p + "record_sub", 0, 0, 1) != 0;
        if (Taken(s)) {
            Log("ignoring camera " + name + ": its name or ID is taken");
            continue;
        }
        g_Settings.push_back(s);
        if (!sub.settings.url.empty())
            subs.push_back(std::move(sub));
    }
    // After every camera, so that a main stream is never refused for a
    // sub-stream's ID or name.
    for (SubStream& sub : subs) {
        CameraSettings& s = sub.settings;
        const std::string main = s.name.substr(0, s.name.size() - 4);
        if (!ValidCameraName(s.name)) {
            Log("camera " + main + ": no sub-stream: " + s.name + " would be longer than 31");
            continue;
        }
        if (Taken(s)) {
            Log("camera " + main + ": no sub-stream: the name " + s.name + " or the ID " +
                std::to_string(s.id) + " is taken");
            continue;
        }
        auto it = std::find_if(g_Settings.begin(), g_Settings.end(),
                               [&](const CameraSettings& o) { return o.name == main; });
        const uint32_t camera = it->id;
        g_Ties[camera] = Tie(camera, s.id, 0);
        g_Ties[s.id] =
            Tie(camera, s.id, uint8_t(VDZ_STREAM_SUB | (sub.record ? VDZ_STREAM_RECORD : 0)));
        g_Settings.push_back(s);
    }
    for (const CameraSettings& s : g_Settings)
        g_Ties.try_emplace(s.id, Tie(s.id, 0, 0));
    if (g_Settings.empty())
        Log("no camera configured in media-source.conf");
}

void WriteStats() {
    std::ofstream out("media-source.stats");
    for (const std::string& name : g_LeftBehind)
        out << name << ".left_behind=1\n";
    for (const auto& c : g_Cameras) {
        const CameraCounts& n = c->Counts();
        const std::string& p = c->Settings().name;
        out << p << ".admitted=" << n.admitted << "\n"
            << p << ".admitted_bytes=" << n.admittedBytes << "\n"
            << p << ".key_frames=" << n.keyFrames << "\n"
            << p << ".refused_no_stream=" << n.noStream << "\n"
            << p << ".refused_dropped=" << n.dropped << "\n"
            << p << ".refused_throttled=" << n.throttled << "\n"
            << p << ".refused_no_memory=" << n.noMemory << "\n"
            << p << ".skipped=" << n.skipped << "\n"
            << p << ".generations=" << n.generations << "\n"
            << p << ".outages=" << n.outages << "\n"
            << p << ".discontinuities=" << n.discontinuities << "\n";
    }
}

// Every camera is told to stop at once, and all get the same few seconds.
// One whose thread is still inside a call that nothing interrupts (a device
// that blocks on open) is left behind, named in the log, as the core leaves
// a stuck plugin call: this library stays mapped for it, so its thread can
// still return into it, and its camera is never freed.
void StopAll() {
    for (auto& c : g_Cameras)
        c->RequestStop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (auto& c : g_Cameras) {
        if (c->JoinUntil(deadline))
            continue;
        Log("camera " + c->Settings().name +
            " does not stop within 3 s: its thread is left behind");
        if (!PinThisLibrary())
            Log("cannot keep the media source's library loaded for it");
        g_LeftBehind.push_back(c->Settings().name);
        c.release(); // NOLINT: its thread may still use it
    }
    std::erase(g_Cameras, nullptr);
}
} // namespace

VDZ_PLUGIN_ENTRY(Load) {
    g_Plugin.Load(in, out);
    avdevice_register_all();
    g_Ties.clear();
    ReadSettings();
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    for (const CameraSettings& s : g_Settings) {
        auto camera = std::make_unique<CCamera>(s, TiedPost, g_Plugin.Id());
        if (!camera->Start()) {
            Log("cannot start a thread for camera " + s.name);
            continue;
        }
        g_Cameras.push_back(std::move(camera));
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    StopAll();
    for (const auto& c : g_Cameras) {
        const CameraCounts& n = c->Counts();
        Log("camera " + c->Settings().name + ": " + std::to_string(n.admitted) +
            " frames admitted, " + std::to_string(n.Refused()) + " refused (" +
            std::to_string(n.noStream) + " no stream, " + std::to_string(n.dropped) + " dropped, " +
            std::to_string(n.throttled) + " throttled, " + std::to_string(n.noMemory) +
            " no memory), " + std::to_string(n.outages) + " outages");
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    StopAll();
    WriteStats();
    g_Cameras.clear();
    return 0;
}

VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Write)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
