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
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

using namespace ox::media;

namespace {
constexpr uint32_t kFirstCameraId = 0x00530001;
CMediaPlugin g_Plugin(0x00520001, "media source");
std::vector<CameraSettings> g_Settings;          // main thread
std::vector<std::unique_ptr<CCamera>> g_Cameras; // main thread
std::vector<std::string> g_LeftBehind;           // cameras whose thread still runs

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

void ReadSettings() {
    CMediaConfig config("media-source.conf", g_Plugin.Name(), g_Plugin.Callback(), g_Plugin.Id());
    std::vector<std::string> names = SplitList(config.Text("cameras"));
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
        bool duplicate = false;
        for (const CameraSettings& o : g_Settings)
            duplicate |= o.id == s.id || o.name == s.name;
        if (duplicate) {
            Log("ignoring camera " + name + ": its name or ID is taken");
            continue;
        }
        g_Settings.push_back(s);
    }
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
    ReadSettings();
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    for (const CameraSettings& s : g_Settings) {
        auto camera = std::make_unique<CCamera>(s, g_Plugin.Callback(), g_Plugin.Id());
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
