// recorder - records live video into segment files. Write (dispatcher
// thread) keeps each frame's payload and queues it; the recorder's own
// writer thread appends it to the current segment in "recordings" beside
// the executable and then gives the payload back with an EVT_RELEASE event.
// A segment is closed at the first key frame after segmentFrames frames;
// each closed segment is announced on the bus (EVT_SUB4, its file name as
// payload) and in a log line. Close writes what is queued and ends the
// writer.
//
// Segment file: records of a struct sk_record followed by the payload.
//
// Settings (recorder.conf beside recorder.so, key=value):
//   segmentFrames=100       frames per segment, at least; 1..100000
//   directory=recordings    below the executable's directory
#include "samplekit.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

struct Frame {
    void* data;
    uint32_t length;
    uint32_t sourceId;
    bool key;
};

struct Settings {
    long segmentFrames = 100;
    char directory[128] = "recordings";
};

struct Recorder {
    Settings settings;
    PluginEventFn post = nullptr;
    std::thread writer;

    std::mutex mutex; // guards queue and bStop
    std::condition_variable wake;
    std::deque<Frame> queue;
    bool bStop = false;

    // The writer thread's own; read after it has ended.
    FILE* file = nullptr;
    std::string segmentName;
    uint64_t segmentFrames = 0, segmentBytes = 0;
    unsigned segmentNo = 0;
    std::string runStamp;
    uint64_t frames = 0, bytes = 0, segments = 0, lost = 0;
};

Recorder g_Rec;

void CloseSegment() {
    Recorder& r = g_Rec;
    if (r.file == nullptr)
        return;
    bool ok = fclose(r.file) == 0;
    r.file = nullptr;
    ++r.segments;
    sk_log(r.post, SK_ID_RECORDER, "recorder: segment %s closed%s: %llu frames, %llu bytes",
           r.segmentName.c_str(), ok ? "" : " with a write error",
           (unsigned long long)r.segmentFrames, (unsigned long long)r.segmentBytes);
    sk_post(r.post, SK_ID_RECORDER, EVT_SUB4, SK_TYPE_SEGMENT_CLOSED, 0, r.segmentName.data(),
            static_cast<uint32_t>(r.segmentName.size()));
}

bool OpenSegment() {
    Recorder& r = g_Rec;
    char name[96];
    snprintf(name, sizeof name, "seg-%s-%04u.vdzr", r.runStamp.c_str(), ++r.segmentNo);
    r.segmentName = name;
    std::string path = std::string(r.settings.directory) + "/" + name;
    r.file = fopen(path.c_str(), "wb");
    r.segmentFrames = r.segmentBytes = 0;
    if (r.file == nullptr) {
        sk_log(r.post, SK_ID_RECORDER, "recorder: cannot create %s: %s", path.c_str(),
               strerror(errno));
        return false;
    }
    return true;
}

void WriteFrame(const Frame& f) {
    Recorder& r = g_Rec;
    if (r.file != nullptr && f.key &&
        r.segmentFrames >= static_cast<uint64_t>(r.settings.segmentFrames))
        CloseSegment();
    if (r.file == nullptr && !OpenSegment()) {
        ++r.lost;
        return;
    }
    sk_record rec;
    memcpy(rec.magic, "VDZR", 4);
    rec.length = f.length;
    rec.flags = f.key ? SK_RECORD_KEY : 0;
    rec.sourceId = f.sourceId;
    rec.recordedUs = sk_wall_us();
    if (fwrite(&rec, sizeof rec, 1, r.file) != 1 ||
        (f.length > 0 && fwrite(f.data, f.length, 1, r.file) != 1)) {
        ++r.lost;
        return;
    }
    // Readers of a closed segment must see every byte of it.
    fflush(r.file);
    ++r.segmentFrames;
    r.segmentBytes += f.length;
    ++r.frames;
    r.bytes += f.length;
}

void RunWriter() {
    Recorder& r = g_Rec;
    for (;;) {
        Frame f;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.wake.wait(lock, [&] { return r.bStop || !r.queue.empty(); });
            if (r.queue.empty())
                break; // stopped and drained
            f = r.queue.front();
            r.queue.pop_front();
        }
        WriteFrame(f);
        sk_release(r.post, SK_ID_RECORDER, f.data);
    }
    CloseSegment();
}

void StopWriter() {
    {
        std::lock_guard<std::mutex> lock(g_Rec.mutex);
        g_Rec.bStop = true;
    }
    g_Rec.wake.notify_all();
    if (g_Rec.writer.joinable())
        g_Rec.writer.join();
}

} // namespace

SK_EXPORT int Load(void* in, void* out) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    Recorder& r = g_Rec;
    r.post = li->eventCallback;
    sk_setting table[] = {
        {"segmentFrames", SK_INT, &r.settings.segmentFrames, 1, 100000, 0},
        {"directory", SK_TEXT, r.settings.directory, 0, 0, sizeof r.settings.directory},
    };
    sk_load_settings(reinterpret_cast<void*>(&Load), "recorder", r.post, SK_ID_RECORDER, table,
                     sizeof table / sizeof table[0]);
    lo->id = SK_ID_RECORDER;
    lo->masks[0] = SK_KEY_LIVE_FRAME; // live frames only, not playback
    lo->wantsWriteEvents = 1;
    return 0;
}

SK_EXPORT int Open(void*, void*) {
    Recorder& r = g_Rec;
    if (mkdir(r.settings.directory, 0755) != 0 && errno != EEXIST)
        sk_log(r.post, SK_ID_RECORDER, "recorder: cannot create %s: %s", r.settings.directory,
               strerror(errno));
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    r.runStamp = stamp;
    try {
        r.writer = std::thread(RunWriter);
    } catch (...) {
        sk_log(r.post, SK_ID_RECORDER, "recorder: cannot start the writer thread");
        return 1;
    }
    return 0;
}

SK_EXPORT int Write(void* in, void* out) {
    auto* wi = static_cast<_WriteParmsIn*>(in);
    auto* wo = static_cast<_WriteParmsOut*>(out);
    const _EventFields& ev = wi->event;
    if (!(ev.classes & EVT_VIDEO) || ev.data == nullptr || !g_Rec.writer.joinable())
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_Rec.mutex);
        if (g_Rec.bStop)
            return 0;
        g_Rec.queue.push_back({ev.data, ev.length, ev.sourceId, ev.detail.video.keyFrame == 1});
    }
    g_Rec.wake.notify_one();
    wo->keep = 1; // the writer thread releases it
    return 0;
}

SK_EXPORT int IOCTL(void*, void*) { return 0; }

SK_EXPORT int Close(void*, void*) {
    StopWriter();
    return 0;
}

SK_EXPORT int Unload(void*, void*) {
    StopWriter();
    Recorder& r = g_Rec;
    char text[256];
    snprintf(text, sizeof text, "frames=%llu\nbytes=%llu\nsegments=%llu\nlost=%llu\n",
             (unsigned long long)r.frames, (unsigned long long)r.bytes,
             (unsigned long long)r.segments, (unsigned long long)r.lost);
    sk_write_stats("recorder", text);
    return 0;
}

SK_UNUSED_ENTRY(Read)
SK_UNUSED_ENTRY(Seek)
