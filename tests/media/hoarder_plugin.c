/* A playback client that gives no reply back while it runs: at Open it
 * asks for everything recorded of camera 0x00530001 and keeps the replies'
 * payloads, so the player waits in its paced reply until the core stops.
 * It asks twice, under two reply keys: with the player bounded to one
 * request at once, one of the two is answered busy, and says so. At Close
 * it gives back what it kept and keeps nothing more. Write runs on
 * the dispatcher thread, Load, Open and Close on the main thread. */
#include "vudezova-media.h"

#include <string.h>

#define HOARDER_ID   0x00520077u
#define HOARDER_KEY  0x0E520077u
#define HOARDER_KEY2 0x0E520078u

static PluginEventFn g_post;
static unsigned g_kept; /* dispatcher thread */
static void* g_pHeld;   /* the first payload kept, given back at Close */
static int g_closing;

static void Say(const char* text) {
    vdz_post_event(g_post, HOARDER_ID, EVT_LOG, EVT_TYPE_TEXT, text, (uint32_t)strlen(text));
}

VDZ_PLUGIN_ENTRY(Load) {
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    g_post = ((struct _LoadParmsIn*)in)->eventCallback;
    lo->id = HOARDER_ID;
    lo->masks[0] = VDZ_MEDIA_MASK_PLAY;
    lo->wantsWriteEvents = 1;
    return 0;
}

static void Ask(uint32_t key) {
    struct _MediaPlayRequest req;
    memset(&req, 0, sizeof req);
    req.size = sizeof req;
    req.version = VDZ_MEDIA_VERSION;
    req.camera = 0x00530001u;
    req.fromUs = 1;
    struct _EventParmsIn ev =
        vdz_event(PLUGIN_ID_NONE, EVT_SUB3, VDZ_MEDIA_TYPE_PLAY_REQUEST, &req, sizeof req);
    ev.replyKey = key;
    if (vdz_post(g_post, &ev) != EVR_OK)
        Say("hoarder: the request was refused");
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    Ask(HOARDER_KEY);
    Ask(HOARDER_KEY2);
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    const struct _EventFields* e = &((struct _WriteParmsIn*)in)->event;
    if ((e->replyKey != HOARDER_KEY && e->replyKey != HOARDER_KEY2) || e->data == NULL ||
        e->length == 0 || __atomic_load_n(&g_closing, __ATOMIC_SEQ_CST))
        return 0;
    if (e->type == VDZ_MEDIA_TYPE_PLAY_END && e->length == sizeof(struct _MediaPlayEnd)) {
        struct _MediaPlayEnd end;
        memcpy(&end, e->data, sizeof end);
        if (end.status == VDZ_PLAY_BUSY) {
            Say("hoarder: told busy");
            return 0;
        }
    }
    if (++g_kept == 1) {
        ((struct _WriteParmsOut*)out)->keep = 1;
        __atomic_store_n(&g_pHeld, e->data, __ATOMIC_SEQ_CST);
        Say("hoarder: keeps the first reply");
    } else {
        Say("hoarder: got a reply it was not to get before releasing the first");
    }
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    __atomic_store_n(&g_closing, 1, __ATOMIC_SEQ_CST);
    void* held = __atomic_exchange_n(&g_pHeld, NULL, __ATOMIC_SEQ_CST);
    if (held != NULL)
        vdz_post_event(g_post, HOARDER_ID, EVT_RELEASE, 0, held, 0);
    return 0;
}
VDZ_PLUGIN_NOOP(Unload)
VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
