// playback - plays recorded segments back. A request (an event without
// source, class EVT_SUB3, type SK_TYPE_PLAYBACK_REQ, the segment's file name
// as payload) starts a Read call on a thread of the core's; it streams the
// segment's frames back as replies under the request's reply key (class
// EVT_VIDEO, type SK_TYPE_PLAYBACK_FRAME, detail bytes 0..3 the frame's
// index) and ends with an SK_TYPE_PLAYBACK_END reply without payload. The
// core paces the replies: each waits until the previous one's payload has
// been consumed. A refused reply (the requester blocked the key) or Close
// ends the stream early.
//
// Settings (playback.conf beside playback.so, key=value):
//   directory=recordings    where the segments are, below the executable
#include "samplekit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Playback {
    char directory[128] = "recordings";
    PluginEventFn post = nullptr;

    std::mutex mutex; // guards the two below
    std::condition_variable idle;
    int activeReads = 0;
    bool bStop = false;
};

Playback g_Play;

bool Stopping() {
    std::lock_guard<std::mutex> lock(g_Play.mutex);
    return g_Play.bStop;
}

// A segment name is a plain file name: nothing that leaves the directory.
bool ValidName(const std::string& name) {
    return !name.empty() && name.size() < 200 && name[0] != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int Reply(uint32_t key, uint32_t type, const void* data, uint32_t length, uint32_t index) {
    _EventParmsIn in = vdz_event(SK_ID_PLAYBACK, EVT_VIDEO, type, data, length);
    in.replyKey = key;
    memcpy(in.detail.bytes, &index, sizeof index);
    return vdz_post(g_Play.post, &in);
}

void Serve(const std::string& name, uint32_t key) {
    PluginEventFn post = g_Play.post;
    if (!ValidName(name)) {
        sk_log(post, SK_ID_PLAYBACK, "playback: refusing request 0x%08X for '%s'", key,
               name.c_str());
        Reply(key, SK_TYPE_PLAYBACK_END, nullptr, 0, 0);
        return;
    }
    std::string path = std::string(g_Play.directory) + "/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        sk_log(post, SK_ID_PLAYBACK, "playback: cannot open %s: %s", path.c_str(), strerror(errno));
        Reply(key, SK_TYPE_PLAYBACK_END, nullptr, 0, 0);
        return;
    }
    sk_log(post, SK_ID_PLAYBACK, "playback: streaming %s under reply key 0x%08X", name.c_str(),
           key);
    std::vector<uint8_t> payload;
    uint32_t sent = 0;
    uint64_t bytes = 0;
    const char* why = nullptr;
    sk_record rec;
    while (fread(&rec, sizeof rec, 1, f) == 1) {
        if (memcmp(rec.magic, "VDZR", 4) != 0 || rec.length > (64u << 20)) {
            why = "a damaged record";
            break;
        }
        payload.resize(rec.length);
        if (rec.length > 0 && fread(payload.data(), rec.length, 1, f) != 1) {
            why = "a truncated record";
            break;
        }
        if (Stopping()) {
            why = "the plugin closing";
            break;
        }
        int result = Reply(key, SK_TYPE_PLAYBACK_FRAME, payload.data(), rec.length, sent);
        if (result != EVR_OK) {
            why = result == EVR_REFUSED ? "a refused reply (key blocked)" : "a failed reply";
            break;
        }
        ++sent;
        bytes += rec.length;
    }
    fclose(f);
    if (why == nullptr) {
        Reply(key, SK_TYPE_PLAYBACK_END, nullptr, 0, sent);
        sk_log(post, SK_ID_PLAYBACK, "playback: %s done: %u frames, %llu bytes", name.c_str(), sent,
               (unsigned long long)bytes);
    } else {
        sk_log(post, SK_ID_PLAYBACK, "playback: %s stopped early after %u frames on %s",
               name.c_str(), sent, why);
    }
}

} // namespace

SK_EXPORT int Load(void* in, void* out) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    g_Play.post = li->eventCallback;
    sk_setting table[] = {
        {"directory", SK_TEXT, g_Play.directory, 0, 0, sizeof g_Play.directory},
    };
    sk_load_settings(reinterpret_cast<void*>(&Load), "playback", g_Play.post, SK_ID_PLAYBACK, table,
                     sizeof table / sizeof table[0]);
    lo->id = SK_ID_PLAYBACK;
    lo->masks[3] = SK_TYPE_PLAYBACK_REQ; // its request key is the same word
    lo->wantsAsyncReader = 1;
    return 0;
}

SK_EXPORT int Open(void*, void*) { return 0; }

SK_EXPORT int Read(void* in, void*) {
    auto* ri = static_cast<_ReadParmsIn*>(in);
    // The asynchronous reader (no reply key) has nothing to do here.
    if (ri->replyKey == 0)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_Play.mutex);
        if (g_Play.bStop)
            return 0;
        ++g_Play.activeReads;
    }
    std::string name;
    if (ri->data != nullptr)
        name.assign(static_cast<const char*>(ri->data), ri->length);
    Serve(name, ri->replyKey);
    std::lock_guard<std::mutex> lock(g_Play.mutex);
    --g_Play.activeReads;
    g_Play.idle.notify_all();
    return 0;
}

SK_EXPORT int IOCTL(void*, void*) { return 0; }

SK_EXPORT int Close(void*, void*) {
    std::lock_guard<std::mutex> lock(g_Play.mutex);
    g_Play.bStop = true;
    return 0;
}

SK_EXPORT int Unload(void*, void*) {
    // Read calls run on the core's threads but in this library: they must
    // have returned before it is closed.
    std::unique_lock<std::mutex> lock(g_Play.mutex);
    g_Play.bStop = true;
    bool idle = g_Play.idle.wait_for(lock, std::chrono::seconds(10),
                                     [] { return g_Play.activeReads == 0; });
    lock.unlock();
    sk_write_stats("playback", idle ? "reads_left=0\n" : "reads_left=1\n");
    return 0;
}

SK_UNUSED_ENTRY(Write)
SK_UNUSED_ENTRY(Seek)
