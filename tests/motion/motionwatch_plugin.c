/* Writes every motion document it is handed on the bus to
 * "motion-watch.jsonl" in the working directory, one per line after the
 * wall-clock microseconds of its arrival, and every camera document so to
 * "camera-watch.jsonl". With VDZ_WATCH_PACKETS in the environment, each
 * live packet's source, wall time and arrival too ("packet-watch.txt"),
 * for the benchmark's delay from a packet to its event. Write runs on the
 * dispatcher thread, the rest on the main thread. */
#include "vudezova-media.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define WATCH_ID 0x00520078u

static FILE* g_pOut;
static FILE* g_pCameras;
static FILE* g_pPackets;

static long long NowUs(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

VDZ_PLUGIN_ENTRY(Load) {
    (void)in;
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    lo->id = WATCH_ID;
    lo->masks[PLUGIN_MASK_SUB4] = VDZ_MEDIA_MASK_MOTION | VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_CAMERA);
    lo->wantsWriteEvents = 1;
    g_pOut = fopen("motion-watch.jsonl", "w");
    g_pCameras = fopen("camera-watch.jsonl", "w");
    if (getenv("VDZ_WATCH_PACKETS") != NULL) {
        lo->masks[PLUGIN_MASK_VIDEO] = VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PACKET);
        g_pPackets = fopen("packet-watch.txt", "w");
        if (g_pPackets == NULL)
            return 1;
    }
    return g_pOut == NULL || g_pCameras == NULL;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)out;
    const struct _EventFields* e = &((struct _WriteParmsIn*)in)->event;
    struct _MediaPacketDetail d;
    if (g_pPackets != NULL && (e->classes & EVT_VIDEO) && e->type == VDZ_MEDIA_TYPE_PACKET &&
        vdz_media_get_packet(&e->detail, &d)) {
        fprintf(g_pPackets, "%u %lld %lld\n", e->sourceId, (long long)d.wallUs, NowUs());
        return 0;
    }
    if (!(e->classes & EVT_SUB4) || e->data == NULL)
        return 0;
    FILE* f = e->type == VDZ_MEDIA_TYPE_MOTION   ? g_pOut
              : e->type == VDZ_MEDIA_TYPE_CAMERA ? g_pCameras
                                                 : NULL;
    if (f == NULL)
        return 0;
    fprintf(f, "%lld %.*s\n", NowUs(), (int)e->length, (const char*)e->data);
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
    if (g_pPackets != NULL)
        fclose(g_pPackets);
    return 0;
}

VDZ_PLUGIN_NOOP(Open)
VDZ_PLUGIN_NOOP(Close)
VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
