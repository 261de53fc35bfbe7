/*
 * tracer - writes one line per event it is handed to a trace file beside
 * the executable, so that a user can see what crosses the bus. It
 * subscribes to everything: queued events arrive through Write (dispatcher
 * thread), broadcasts and forced events through IOCTL, and requests through
 * Read (one core thread per request), so several lines may be written at
 * once; a mutex keeps them whole.
 *
 * Lines (times in milliseconds since the tracer was loaded):
 *   <ms> write class=0x0001 type=0x01000001 source=0x00010001 key=0x00000000 len=4096
 *   <ms> ioctl code=2 len=312
 *   <ms> request key=0x0C000001 len=28
 *
 * Written in C, to show that the interface needs nothing else.
 *
 * Settings (tracer.conf beside tracer.so, key=value):
 *   file=trace.log    the trace file, relative to the executable
 *   payload=0         bytes of payload to show in hex after each line
 */
#include "samplekit.h"

#include <pthread.h>

static struct {
    char file[256];
    long payload;
    PluginEventFn post;
    uint64_t startUs;
    pthread_mutex_t mutex; /* guards out, lines and reads */
    pthread_cond_t idle;
    FILE* out;
    unsigned long long lines;
    int reads; /* Read calls inside this library */
} g_Trace = {"trace.log", 0, NULL, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
             NULL,        0, 0};

static void Line(const char* text, const void* data, uint32_t length) {
    unsigned long long ms = (unsigned long long)((sk_mono_us() - g_Trace.startUs) / 1000u);
    pthread_mutex_lock(&g_Trace.mutex);
    if (g_Trace.out != NULL) {
        fprintf(g_Trace.out, "%llu %s", ms, text);
        if (g_Trace.payload > 0 && data != NULL) {
            uint32_t n = length < (uint32_t)g_Trace.payload ? length : (uint32_t)g_Trace.payload;
            fputs(" data=", g_Trace.out);
            for (uint32_t i = 0; i < n; ++i)
                fprintf(g_Trace.out, "%02x", ((const uint8_t*)data)[i]);
        }
        fputc('\n', g_Trace.out);
        fflush(g_Trace.out);
        ++g_Trace.lines;
    }
    pthread_mutex_unlock(&g_Trace.mutex);
}

SK_EXPORT int Load(void* in, void* out) {
    struct _LoadParmsIn* li = (struct _LoadParmsIn*)in;
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    g_Trace.post = li->eventCallback;
    g_Trace.startUs = sk_mono_us();
    struct sk_setting table[] = {
        {"file", SK_TEXT, g_Trace.file, 0, 0, sizeof g_Trace.file},
        {"payload", SK_INT, &g_Trace.payload, 0, 4096, 0},
    };
    sk_load_settings((const void*)&Load, "tracer", g_Trace.post, SK_ID_TRACER, table, 2);
    g_Trace.out = fopen(g_Trace.file, "w");
    if (g_Trace.out == NULL)
        sk_log(g_Trace.post, SK_ID_TRACER, "tracer: cannot write %s: %s", g_Trace.file,
               strerror(errno));
    lo->id = SK_ID_TRACER;
    for (int i = 0; i < PLUGIN_MASKS; ++i)
        lo->masks[i] = 0xFFFFFFFFu; /* every key of every class */
    lo->wantsWriteEvents = 1;
    lo->wantsAsyncReader = 1; /* requests are never queued: Read sees them */
    return 0;
}

SK_EXPORT int Open(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

SK_EXPORT int Write(void* in, void* out) {
    (void)out;
    const struct _EventFields* ev = &((const struct _WriteParmsIn*)in)->event;
    char text[160];
    snprintf(text, sizeof text, "write class=0x%04X type=0x%08X source=0x%08X key=0x%08X len=%u",
             ev->classes, ev->type, ev->sourceId, ev->replyKey, ev->length);
    Line(text, ev->data, ev->length);
    return 0;
}

SK_EXPORT int IOCTL(void* in, void* out) {
    (void)out;
    const struct _IOCTLParmsIn* io = (const struct _IOCTLParmsIn*)in;
    if (io->code == IOCTL_CODE_WORKER)
        return 0;
    char text[64];
    snprintf(text, sizeof text, "ioctl code=%u len=%u", io->code, io->length);
    Line(text, io->data, io->length);
    return 0;
}

SK_EXPORT int Read(void* in, void* out) {
    (void)out;
    const struct _ReadParmsIn* ri = (const struct _ReadParmsIn*)in;
    if (ri->replyKey == 0 && ri->data == NULL)
        return 0; /* the asynchronous reader: nothing to trace */
    pthread_mutex_lock(&g_Trace.mutex);
    ++g_Trace.reads;
    pthread_mutex_unlock(&g_Trace.mutex);
    char text[64];
    snprintf(text, sizeof text, "request key=0x%08X len=%u", ri->replyKey, ri->length);
    Line(text, ri->data, ri->length);
    pthread_mutex_lock(&g_Trace.mutex);
    --g_Trace.reads;
    pthread_cond_broadcast(&g_Trace.idle);
    pthread_mutex_unlock(&g_Trace.mutex);
    return 0;
}

SK_EXPORT int Close(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

SK_EXPORT int Unload(void* in, void* out) {
    (void)in;
    (void)out;
    char text[64];
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&g_Trace.mutex);
    /* Read calls run on the core's threads, but in this library. */
    while (g_Trace.reads > 0)
        if (pthread_cond_timedwait(&g_Trace.idle, &g_Trace.mutex, &until) != 0)
            break;
    if (g_Trace.out != NULL)
        fclose(g_Trace.out);
    g_Trace.out = NULL;
    snprintf(text, sizeof text, "lines=%llu\n", g_Trace.lines);
    pthread_mutex_unlock(&g_Trace.mutex);
    sk_write_stats("tracer", text);
    return 0;
}

SK_UNUSED_ENTRY(Seek)
