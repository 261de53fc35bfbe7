// client - a playback client. When the recorder announces a closed segment
// (EVT_SUB4, SK_TYPE_SEGMENT_CLOSED) it asks for that segment with one
// request (no source, EVT_SUB3, SK_TYPE_PLAYBACK_REQ, the name as payload,
// its own reply key), counts the frames that come back under that key and
// logs the outcome. With blockAfter set it blocks the key after so many
// frames, which makes the player stop early. Everything runs on the
// dispatcher thread, inside Write.
//
// Settings (client.conf beside client.so, key=value):
//   requests=1      segments to ask for, one at a time; 0: none
//   blockAfter=0    block the reply key after this many frames; 0: never
#include "samplekit.h"

#include <string>

namespace {

struct Client {
    long requests = 1;
    long blockAfter = 0;
    PluginEventFn post = nullptr;

    // Dispatcher thread only.
    long asked = 0;
    bool bWaiting = false; // a request is being answered
    uint32_t key = 0;
    std::string segment;
    uint64_t frames = 0, bytes = 0;
    long completed = 0, blocked = 0;
};

Client g_Client;

void Ask(const std::string& segment) {
    Client& c = g_Client;
    c.segment = segment;
    c.key = 0x0C000000u | static_cast<uint32_t>(++c.asked);
    c.frames = c.bytes = 0;
    c.bWaiting = true;
    sk_log(c.post, SK_ID_CLIENT, "client: requesting %s with reply key 0x%08X", segment.c_str(),
           c.key);
    // A request has no source; the core starts a Read call in every plugin
    // that serves it.
    sk_post(c.post, PLUGIN_ID_NONE, EVT_SUB3, SK_TYPE_PLAYBACK_REQ, c.key, segment.data(),
            static_cast<uint32_t>(segment.size()));
}

void OnReply(const _EventFields& ev) {
    Client& c = g_Client;
    if (!c.bWaiting || ev.replyKey != c.key)
        return;
    if (ev.type == SK_TYPE_PLAYBACK_END) {
        c.bWaiting = false;
        ++c.completed;
        sk_log(c.post, SK_ID_CLIENT, "client: playback of %s complete: %llu frames, %llu bytes",
               c.segment.c_str(), (unsigned long long)c.frames, (unsigned long long)c.bytes);
        return;
    }
    ++c.frames;
    c.bytes += ev.length;
    if (c.blockAfter > 0 && c.frames == static_cast<uint64_t>(c.blockAfter)) {
        // Blocking needs no source and exactly this class.
        sk_post(c.post, PLUGIN_ID_NONE, EVT_BLOCK_REPLY, 0, c.key, nullptr, 0);
        c.bWaiting = false;
        ++c.blocked;
        sk_log(c.post, SK_ID_CLIENT, "client: blocked reply key 0x%08X after %llu frames", c.key,
               (unsigned long long)c.frames);
    }
}

} // namespace

SK_EXPORT int Load(void* in, void* out) {
    auto* li = static_cast<_LoadParmsIn*>(in);
    auto* lo = static_cast<_LoadParmsOut*>(out);
    Client& c = g_Client;
    c.post = li->eventCallback;
    sk_setting table[] = {
        {"requests", SK_INT, &c.requests, 0, 1000000, 0},
        {"blockAfter", SK_INT, &c.blockAfter, 0, 1000000, 0},
    };
    sk_load_settings(reinterpret_cast<void*>(&Load), "client", c.post, SK_ID_CLIENT, table,
                     sizeof table / sizeof table[0]);
    lo->id = SK_ID_CLIENT;
    lo->masks[0] = SK_MASK_PLAYBACK;       // the player's replies
    lo->masks[4] = SK_TYPE_SEGMENT_CLOSED; // the recorder's announcements
    lo->wantsWriteEvents = 1;
    return 0;
}

SK_EXPORT int Open(void*, void*) { return 0; }

SK_EXPORT int Write(void* in, void*) {
    const _EventFields& ev = static_cast<_WriteParmsIn*>(in)->event;
    Client& c = g_Client;
    if ((ev.classes & EVT_SUB4) && ev.type == SK_TYPE_SEGMENT_CLOSED) {
        if (!c.bWaiting && c.asked < c.requests && ev.data != nullptr)
            Ask(std::string(static_cast<const char*>(ev.data), ev.length));
    } else if (ev.classes & EVT_VIDEO) {
        OnReply(ev);
    }
    return 0;
}

SK_EXPORT int IOCTL(void*, void*) { return 0; }
SK_EXPORT int Close(void*, void*) { return 0; }

SK_EXPORT int Unload(void*, void*) {
    Client& c = g_Client;
    char text[160];
    snprintf(text, sizeof text, "requests=%ld\ncompleted=%ld\nblocked=%ld\n", c.asked, c.completed,
             c.blocked);
    sk_write_stats("client", text);
    return 0;
}

SK_UNUSED_ENTRY(Read)
SK_UNUSED_ENTRY(Seek)
