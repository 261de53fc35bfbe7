/* Writes every motion document it is handed on the bus to
 * "motion-watch.jsonl" in the working directory, one per line after the
 * wall-clock microseconds of its arrival, and every camera document so to
 * "camera-watch.jsonl". Write runs on the dispatcher thread, the rest on
 * the main thread. */
#include "vudezova-media.h"

#include <stdio.h>
#include <time.h>

#define WATCH_ID 0x00520078u

static FILE* g_pOut;
static FILE* g_pCameras;

VDZ_PLUGIN_ENTRY(Load) {
    (void)in;
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    lo->id = WATCH_ID;
    lo->masks[PLUGIN_MASK_SUB4] =
        VDZ_MEDIA_MASK_MOTION | VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_CAMERA);
    lo->wantsWriteEvents = 1;
    g_pOut = fopen("motion-watch.jsonl", "w");
    g_pCameras = fopen("camera-watch.jsonl", "w");
    return g_pOut == NULL || g_pCameras == NULL;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const struct _EventFields* e = &((struct _WriteParmsIn*)in)->event;
    if (!(e->classes & EVT_SUB4) || e->data == NULL)
        return 0;
    FILE* f = e->type == VDZ_MEDIA_TYPE_MOTION   ? g_pOut
              : e->type == VDZ_MEDIA_TYPE_CAMERA ? g_pCameras
                                                 : NULL;
    if (f == NULL)
        return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    fprintf(f, "%lld %.*s\n", (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000,
            (int)e->length, (const char*)e->data);
    fflush(f);
    return 0;
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    if (g_pOut != NULL)
        fclose(g_pOut);
    if (g_pCameras != NULL)
        fclose(g_pCameras);
    return 0;
}

VDZ_PLUGIN_NOOP(Open)
VDZ_PLUGIN_NOOP(Close)
VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
