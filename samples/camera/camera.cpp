// camera - a simulated camera. Its worker thread (IOCTL code 1, started by
// the core right after Load) posts live EVT_VIDEO frames at a steady rate,
// a key frame every keyInterval frames. A refused frame (no stream, stream
// dropped, throttled, no memory) makes the next frame a key frame, as a real
// encoder restarts its group of pictures.
//
// Settings (camera.conf beside camera.so, key=value):
//   fps=25            frames per second, 1..1000
//   keyInterval=25    frames from one key frame to the next, 1..766
//   keyBytes=24576    size of a key frame, 64..8388608
//   frameBytes=4096   size of any other frame, 64..8388608
//   frames=0          stop after this many admitted frames; 0: never
//   statusSeconds=5   a log line every so many seconds; 0: none
//
// Unload writes camera.stats beside the executable: the frames and bytes
// the core admitted, and the refusals by reason.
#include "samplekit.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Settings {
    long fps = 25;
    long keyInterval = 25;
    long keyBytes = 24576;
    long frameBytes = 4096;
    long frames = 0;
    long statusSeconds = 5;
};

struct Camera {
    Settings settings;
    PluginEventFn post = nullptr;

    std::mutex mutex; // guards the three below
    std::condition_variable wake;
    bool bStop = false;
    bool bWorkerRunning = false;

    // Written by the worker only; read after it has ended.
    uint64_t admittedFrames = 0, admittedBytes = 0, keyFrames = 0;
    uint64_t refused[6] = {}; // by result code; [0] for -1
    uint32_t frameNo = 0;
};

Camera g_Camera;

void FillFrame(std::vector<uint8_t>& frame, uint32_t frameNo, bool key) {
    sk_frame_header header;
    memcpy(header.magic, "VDZC", 4);
    header.frameNo = frameNo;
    header.timestampUs = sk_wall_us();
    header.keyFrame = key ? 1 : 0;
    header.size = static_cast<uint32_t>(frame.size());
    memcpy(frame.data(), &header, sizeof header);
    // A pattern that changes with every frame, so a recording shows which
    // frame it holds.
    for (size_t i = sizeof header; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(frameNo * 31u + i);
}

// Returns false when the camera was stopped while waiting.
bool SleepUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(g_Camera.mutex);
    return !g_Camera.wake.wait_until(lock, when, [] { return g_Camera.bStop; });
}

void Status(const char* what) {
    Camera& c = g_Camera;
    sk_log(c.post, SK_ID_CAMERA,
           "camera: %s: %llu frames (%llu bytes) admitted, %llu key frames; refused: "
           "%llu no stream, %llu dropped, %llu throttled, %llu no memory",
           what, (unsigned long long)c.admittedFrames, (unsigned long long)c.admittedBytes,
           (unsigned long long)c.keyFrames, (unsigned long long)c.refused[EVR_NO_STREAM],
           (unsigned long long)c.refused[EVR_STREAM_DROPPED],
           (unsigned long long)c.refused[EVR_THROTTLED], (unsigned long long)c.refused[0]);
}

void RunWorker() {
    Camera& c = g_Camera;
    const Settings& s = c.settings;
    const auto period = std::chrono::microseconds(1000000 / s.fps);
    std::vector<uint8_t> keyFrame(s.keyBytes), frame(s.frameBytes);
    bool bNextKey = true; // a stream always starts with a key frame
    long sinceKey = 0;
    auto next = std::chrono::steady_clock::now();
    auto nextStatus = next + std::chrono::seconds(s.statusSeconds);
    sk_log(c.post, SK_ID_CAMERA, "camera: streaming %ld fps, key frame every %ld frames", s.fps,
           s.keyInterval);
    while (SleepUntil(next)) {
        bool key = bNextKey || sinceKey >= s.keyInterval;
        std::vector<uint8_t>& buf = key ? keyFrame : frame;
        FillFrame(buf, c.frameNo++, key);

        _EventParmsIn in = vdz_event(SK_ID_CAMERA, EVT_VIDEO, SK_TYPE_LIVE_FRAME, buf.data(),
                                     static_cast<uint32_t>(buf.size()));
        in.detail.video.keyFrame = key ? 1 : 0;
        const int code = vdz_post(c.post, &in);

        if (code == EVR_OK) {
            ++c.admittedFrames;
            c.admittedBytes += buf.size();
            c.keyFrames += key;
            sinceKey = key ? 1 : sinceKey + 1;
            bNextKey = false;
        } else {
            ++c.refused[code >= 1 && code <= 5 ? code : 0];
            bNextKey = true;
        }
        if (s.frames > 0 && c.admittedFrames >= static_cast<uint64_t>(s.frames)) {
            Status("frame limit reached");
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (s.statusSeconds > 0 && now >= nextStatus) {
            Status("status");
            nextStatus = now + std::chrono::seconds(s.statusSeconds);
        }
        // Keep the rate steady; after a long stall start afresh instead of
        // sending a burst.
        next += period;
        if (now - next > std::chrono::seconds(1))
            next = now;
    }
}

std::string Stats() {
    Camera& c = g_Camera;
    std::string text;
    auto add = [&](const char* key, uint64_t value) {
        text += key;
        text += '=';
        text += std::to_string(value);
        text += '\n';
    };
    add("admitted_frames", c.admittedFrames);
    add("admitted_bytes", c.admittedBytes);
    add("key_frames", c.keyFrames);
    add("frames_built", c.frameNo);
    add("refused_no_stream", c.refused[EVR_NO_STREAM]);
    add("refused_stream_dropped", c.refused[EVR_STREAM_DROPPED]);
    add("refused_throttled", c.refused[EVR_THROTTLED]);
    add("refused_no_memory", c.refused[0]);
    return text;
}

void StopWorker(std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(g_Camera.mutex);
    g_Camera.bStop = true;
    g_Camera.wake.notify_all();
    g_Camera.wake.wait_for(lock, patience, [] { return !g_Camera.bWorkerRunning; });
}

} // namespace

SK_EXPORT int Load(void* in, void* out) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    g_Camera.post = li->eventCallback;
    Settings& s = g_Camera.settings;
    sk_setting table[] = {
        {"fps", SK_INT, &s.fps, 1, 1000, 0},
        {"keyInterval", SK_INT, &s.keyInterval, 1, EVT_MAX_LIVE_FRAMES, 0},
        {"keyBytes", SK_INT, &s.keyBytes, 64, 8 << 20, 0},
        {"frameBytes", SK_INT, &s.frameBytes, 64, 8 << 20, 0},
        {"frames", SK_INT, &s.frames, 0, LONG_MAX, 0},
        {"statusSeconds", SK_INT, &s.statusSeconds, 0, 3600, 0},
    };
    sk_load_settings(reinterpret_cast<void*>(&Load), "camera", g_Camera.post, SK_ID_CAMERA, table,
                     sizeof table / sizeof table[0]);
    lo->id = SK_ID_CAMERA;
    lo->wantsWorkerThread = 1;
    g_Camera.bWorkerRunning = true; // the worker starts right after Load
    return 0;
}

SK_EXPORT int Open(void*, void*) { return 0; }

SK_EXPORT int IOCTL(void* in, void*) {
    auto* io = static_cast<_IOCTLParmsIn*>(in);
    if (io->code != IOCTL_CODE_WORKER)
        return 0; // broadcasts: nothing to do
    RunWorker();
    std::lock_guard<std::mutex> lock(g_Camera.mutex);
    g_Camera.bWorkerRunning = false;
    g_Camera.wake.notify_all();
    return 0;
}

SK_EXPORT int Close(void*, void*) {
    StopWorker(std::chrono::seconds(10));
    return 0;
}

SK_EXPORT int Unload(void*, void*) {
    StopWorker(std::chrono::seconds(10));
    sk_write_stats("camera", Stats().c_str());
    return 0;
}

SK_UNUSED_ENTRY(Read)
SK_UNUSED_ENTRY(Write)
SK_UNUSED_ENTRY(Seek)
