/* What every hostile plugin shares (one small file per misdeed beside it):
 * its own payload events, numbered and patterned, and their checks; the
 * record of what it found; and the entry points as most of them have them.
 * It subscribes to everything and its own events come back to it through
 * Write, where it counts them and checks their order and bytes. Findings go
 * as lines "<file> <what>" to hostile.txt in the working directory.
 * HX_ID n gives it this ID instead of one from the file name. Every one
 * exports HxRelease() too.
 */
#ifndef VDZ_HOSTILE_H
#define VDZ_HOSTILE_H

#define _GNU_SOURCE
#include "vudezova-plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define HX_EXPORT __attribute__((visibility("default")))
#define HX_UNUSED __attribute__((unused))

/* Payload lengths the test watches: HX_LENGTH + seq % HX_SPAN. */
#define HX_LENGTH 9000u
#define HX_SPAN   500u

/* What a misdeed changes of Load. */
struct hx_traits {
    int worker; /* asks for a worker thread */
    int reader; /* asks for an asynchronous reader */
};

static char g_name[256];
static uint32_t g_id;
static PluginEventFn g_post;
HX_UNUSED static int g_closing;    /* __atomic */
HX_UNUSED static int g_released;   /* __atomic */
HX_UNUSED static long g_seen;      /* __atomic: own payload events delivered */
HX_UNUSED static long g_seenEmpty; /* __atomic: own events without payload */
HX_UNUSED static long g_disorder;  /* __atomic: own events out of order or damaged */
HX_UNUSED static long g_next;      /* dispatcher thread only: next seq expected */

static void RecordTo(const char* what, int flags) {
    char line[512];
    int n = snprintf(line, sizeof line, "%s %s\n", g_name[0] ? g_name : "?", what);
    if (n <= 0 || (size_t)n >= sizeof line)
        return;
    int fd = open("hostile.txt", O_WRONLY | O_APPEND | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    close(fd);
}

HX_UNUSED static void Record(const char* what) { RecordTo(what, O_CREAT); }

HX_UNUSED static void RecordValue(const char* what, long value) {
    char text[128];
    snprintf(text, sizeof text, "%s=%ld", what, value);
    Record(text);
}

HX_UNUSED static void Nap(void) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
}

static void FindName(void) {
    Dl_info info;
    if (dladdr((void*)&FindName, &info) && info.dli_fname) {
        const char* slash = strrchr(info.dli_fname, '/');
        snprintf(g_name, sizeof g_name, "%s", slash ? slash + 1 : info.dli_fname);
    }
}

HX_UNUSED static uint32_t IdFromName(void) {
    uint32_t h = 2166136261u;
    for (const char* p = g_name; *p; ++p)
        h = (h ^ (unsigned char)*p) * 16777619u;
    return (h & 0x0FFFFFFFu) | 0x10000000u;
}

/* A payload: seq in the first four bytes, then seq's pattern. */
HX_UNUSED static uint32_t Fill(unsigned char* buffer, uint32_t seq) {
    const uint32_t length = HX_LENGTH + seq % HX_SPAN;
    memcpy(buffer, &seq, sizeof seq);
    for (uint32_t i = sizeof seq; i < length; ++i)
        buffer[i] = (unsigned char)(seq * 7u + i);
    return length;
}

HX_UNUSED static int Intact(const void* data, uint32_t length, uint32_t* seq) {
    const unsigned char* b = (const unsigned char*)data;
    if (data == NULL || length < sizeof *seq)
        return 0;
    memcpy(seq, b, sizeof *seq);
    if (length != HX_LENGTH + *seq % HX_SPAN)
        return 0;
    for (uint32_t i = sizeof *seq; i < length; ++i)
        if (b[i] != (unsigned char)(*seq * 7u + i))
            return 0;
    return 1;
}

HX_UNUSED static int PostEvent(uint32_t source, uint32_t classes, const void* data, uint32_t length,
                               uint32_t replyKey) {
    struct _EventParmsIn ev = vdz_event(source, classes, 0, data, length);
    ev.replyKey = replyKey;
    return vdz_post(g_post, &ev);
}

HX_UNUSED static int PostSeq(uint32_t seq, uint32_t replyKey) {
    static __thread unsigned char buffer[HX_LENGTH + HX_SPAN];
    const uint32_t length = Fill(buffer, seq);
    return PostEvent(g_id, EVT_SUB3, buffer, length, replyKey);
}

HX_UNUSED static int HxLoad(void* pin, void* pout, const struct hx_traits* t) {
    struct _LoadParmsIn* in = (struct _LoadParmsIn*)pin;
    struct _LoadParmsOut* out = (struct _LoadParmsOut*)pout;
    FindName();
#ifdef HX_ID
    g_id = HX_ID;
#else
    g_id = IdFromName();
#endif
    g_post = in->eventCallback;
    out->id = g_id;
    for (int i = 0; i < PLUGIN_MASKS; ++i)
        out->masks[i] = 0xFFFFFFFFu;
    out->wantsWriteEvents = 1;
    if (t->worker)
        out->wantsWorkerThread = 1;
    if (t->reader)
        out->wantsAsyncReader = 1;
    Record("Load");
    return 0;
}

/* Own events: counted, in order, intact. */
HX_UNUSED static void Own(const void* data, uint32_t length) {
    uint32_t seq = 0;
    if (data == NULL) {
        __atomic_add_fetch(&g_seenEmpty, 1, __ATOMIC_SEQ_CST);
        return;
    }
    if (!Intact(data, length, &seq) || seq != (uint32_t)g_next)
        __atomic_add_fetch(&g_disorder, 1, __ATOMIC_SEQ_CST);
    g_next = (long)seq + 1;
    __atomic_add_fetch(&g_seen, 1, __ATOMIC_SEQ_CST);
}

/* Write as most have it: own events checked, nothing kept. */
HX_UNUSED static int HxWrite(void* pin, void* pout) {
    struct _WriteParmsIn* in = (struct _WriteParmsIn*)pin;
    (void)pout;
    if (in->event.sourceId != g_id)
        return 0;
    Own(in->event.data, in->event.length);
    return 0;
}

HX_UNUSED static int HxClose(void) {
    Record("Close");
    __atomic_store_n(&g_closing, 1, __ATOMIC_SEQ_CST);
    return 0;
}

HX_UNUSED static void HxUnloadRecord(void) {
    Record("Unload");
    RecordValue("seen", __atomic_load_n(&g_seen, __ATOMIC_SEQ_CST));
    RecordValue("seen empty", __atomic_load_n(&g_seenEmpty, __ATOMIC_SEQ_CST));
    RecordValue("disorder", __atomic_load_n(&g_disorder, __ATOMIC_SEQ_CST));
}

HX_EXPORT void HxRelease(void) { __atomic_store_n(&g_released, 1, __ATOMIC_SEQ_CST); }

__attribute__((destructor)) static void Fini(void) {
    if (!g_name[0])
        FindName();
    /* Only into a test's file: a library left mapped ends with the process. */
    RecordTo("fini", 0);
}

/* The entry points as most have them, each its own, so a misdeed writes
 * only the ones it changes. */
#define HX_LOAD(traits) \
    HX_EXPORT int Load(void* in, void* out) { return HxLoad(in, out, &(traits)); }
#define HX_OPEN VDZ_PLUGIN_NOOP(Open)
#define HX_WRITE \
    VDZ_PLUGIN_ENTRY(Write) { return HxWrite(in, out); }
#define HX_IOCTL VDZ_PLUGIN_NOOP(IOCTL)
#define HX_READ  VDZ_PLUGIN_NOOP(Read)
#define HX_CLOSE_UNLOAD \
    VDZ_PLUGIN_ENTRY(Close) { \
        (void)in; \
        (void)out; \
        return HxClose(); \
    } \
    VDZ_PLUGIN_ENTRY(Unload) { \
        (void)in; \
        (void)out; \
        HxUnloadRecord(); \
        return 0; \
    }

#endif
