/* Fixture plugins of the integration tests, one source, two variants:
 * FX_ECHO serves requests (Read with a reply key) by replying "echo:" and
 * the request's payload; FX_CAMERA's worker streams live frames with a key
 * frame every 50 frames and a log line every 25 frames until Close, and
 * stops sending key frames once the file "drop-stream" exists in the
 * working directory, so the core drops its stream. It also speaks the
 * media convention's documents: a camera document at the start and every
 * 100 frames, and a segment document every 100 frames. */
#include "vudezova-media.h"
#include "vudezova-plugin.h"

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static PluginEventFn g_post;
static atomic_int g_stop;

#ifdef FX_CAMERA
#define FX_ID 0x30001u
#else
#define FX_ID 0x30002u
#endif

static void Post(uint32_t classes, uint32_t type, uint32_t replyKey, const void* data,
                 uint32_t length, int keyFrame) {
    struct _EventParmsIn in = vdz_event(FX_ID, classes, type, data, length);
    in.replyKey = replyKey;
    in.detail.video.keyFrame = (uint8_t)keyFrame;
    vdz_post(g_post, &in);
}

EXPORT int Load(void* in, void* out) {
    struct _LoadParmsIn* li = in;
    struct _LoadParmsOut* lo = out;
    g_post = li->eventCallback;
    lo->id = FX_ID;
#ifdef FX_CAMERA
    lo->wantsWorkerThread = 1;
#else
    lo->masks[1] = 0xFFFFFFFFu; /* requests of class EVT_SUB1 */
    lo->wantsAsyncReader = 1;
#endif
    return 0;
}

VDZ_PLUGIN_NOOP(Unload)
VDZ_PLUGIN_NOOP(Open)
EXPORT int Close(void* in, void* out) {
    (void)in;
    (void)out;
    atomic_store(&g_stop, 1);
    return 0;
}

EXPORT int IOCTL(void* in, void* out) {
    (void)out;
#ifdef FX_CAMERA
    struct _IOCTLParmsIn* io = in;
    if (io->code != IOCTL_CODE_WORKER)
        return 0;
    static const char frame[256];
    unsigned n = 0;
    while (!atomic_load(&g_stop)) {
        int drop = access("drop-stream", F_OK) == 0;
        Post(EVT_VIDEO, EVT_TYPE_LIVE | 0x7, 0, frame, sizeof frame, !drop && n % 50 == 0);
        if (n % 100 == 0) {
            char doc[256];
            int len = snprintf(doc, sizeof doc,
                               "{\"camera\":%u,\"name\":\"front\",\"state\":\"streaming\","
                               "\"frames\":%u,\"refused\":%u}",
                               FX_ID, n, n / 100);
            Post(EVT_SUB4, VDZ_MEDIA_TYPE_CAMERA, 0, doc, (uint32_t)len, 0);
            if (n > 0) {
                len = snprintf(doc, sizeof doc,
                               "{\"camera\":%u,\"name\":\"front\",\"frames\":100,"
                               "\"bytes\":25600,\"file\":\"front-%04u.mp4\",\"dir\":\"rec\"}",
                               FX_ID, n / 100);
                Post(EVT_SUB4, VDZ_MEDIA_TYPE_SEGMENT, 0, doc, (uint32_t)len, 0);
            }
        }
        if (n % 25 == 0) {
            char line[64];
            int len = snprintf(line, sizeof line, "camera: frame %u", n);
            Post(EVT_LOG, EVT_TYPE_TEXT, 0, line, (uint32_t)len, 0);
        }
        ++n;
        struct timespec ts = {0, 4000000};
        nanosleep(&ts, NULL);
    }
#else
    (void)in;
#endif
    return 0;
}

#ifndef FX_CAMERA
EXPORT int Read(void* in, void* out) {
    (void)out;
    struct _ReadParmsIn* ri = in;
    if (!ri->replyKey)
        return 0;
    char reply[300] = "echo:";
    uint32_t len = ri->length < 256 ? ri->length : 256;
    if (ri->data)
        memcpy(reply + 5, ri->data, len);
    Post(EVT_SUB1, 0x5, ri->replyKey, reply, 5 + len, 0);
    return 0;
}
#endif
