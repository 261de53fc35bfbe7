/* Plugins that misbehave, compiled into variants by their DEFINES:
 *   HX_FLOOD_LOAD n   Load posts n payload events (seq 0..n-1) to itself
 *   HX_STUCK          its worker, its asynchronous reader and its request
 *                     threads ignore Close; HxRelease() lets them go, and
 *                     each then posts one more event
 *   HX_FOREVER        its worker, its asynchronous reader and its request
 *                     threads ignore Close and post (the request thread:
 *                     reply) until the process ends; HxRefused() counts the
 *                     posts refused
 *   HX_BAD_RELEASE    its worker releases pointers the core never gave out,
 *                     and releases a kept payload as holders that hold
 *                     nothing, then twice as itself
 *   HX_REPLY_FLOOD n  a request's Read thread posts n replies with payload
 *                     and n without, as fast as it can
 *   HX_READER         a plain reader: a request's Read thread replies three
 *                     times with payload (and says which buffer an empty
 *                     request came in)
 *   HX_BURST n        a request's Read thread waits until n of them are in
 *                     Read at once (30 seconds at most), then replies once
 *                     with payload
 *   HX_NO_LOAD        exports everything but Load
 *   HX_ONLY_LOAD      exports Load alone, yet asks for every thread and
 *                     subscribes to everything
 *   HX_UNDEFINED      calls a function no library defines
 *   HX_ID n           this ID instead of one from the file name
 *   HX_KEEPER         keeps every payload it receives and, still inside
 *                     Write, releases it again; with HX_FORGE it first
 *                     releases it under the core's own holder ID
 *   HX_SLOW           takes its time in Write, then checks the payload
 *   HX_HANG           posts one event to itself in Open, and its Write does
 *                     not return from it until HxRelease()
 * Its own events come back to it through Write (all masks set); it counts
 * them and checks their order and bytes. Findings go as lines
 * "<file> <what>" to hostile.txt in the working directory.
 */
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

static char g_name[256];
static uint32_t g_id;
static PluginEventFn g_post;
HX_UNUSED static int g_closing;       /* __atomic */
HX_UNUSED static int g_released;      /* __atomic */
HX_UNUSED static long g_seen;         /* __atomic: own payload events delivered */
HX_UNUSED static long g_seenEmpty;    /* __atomic: own events without payload */
HX_UNUSED static long g_disorder;     /* __atomic: own events out of order or damaged */
HX_UNUSED static long g_next;         /* dispatcher thread only: next seq expected */
HX_UNUSED static void* g_keptPayload; /* __atomic */
HX_UNUSED static long g_arrived;      /* __atomic: request threads come in */
HX_UNUSED static long g_replies;      /* __atomic: their replies accepted */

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

static void Record(const char* what) { RecordTo(what, O_CREAT); }

HX_UNUSED static void RecordValue(const char* what, long value) {
    char text[128];
    snprintf(text, sizeof text, "%s=%ld", what, value);
    Record(text);
}

HX_UNUSED static void Nap(void) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
}

HX_UNUSED static void FindName(void) {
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
static uint32_t Fill(unsigned char* buffer, uint32_t seq) {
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

static int PostEvent(uint32_t source, uint32_t classes, const void* data, uint32_t length,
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

#ifdef HX_UNDEFINED
extern void vdz_hostile_function_nobody_defines(void);
#endif

#ifndef HX_NO_LOAD
HX_EXPORT int Load(void* pin, void* pout) {
    struct _LoadParmsIn* in = (struct _LoadParmsIn*)pin;
    struct _LoadParmsOut* out = (struct _LoadParmsOut*)pout;
    FindName();
#ifdef HX_UNDEFINED
    vdz_hostile_function_nobody_defines();
#endif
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
#if defined(HX_STUCK) || defined(HX_BAD_RELEASE) || defined(HX_ONLY_LOAD) || defined(HX_FOREVER)
    out->wantsWorkerThread = 1;
#endif
#if defined(HX_STUCK) || defined(HX_REPLY_FLOOD) || defined(HX_READER) || defined(HX_ONLY_LOAD) || \
    defined(HX_BURST) || defined(HX_FOREVER)
    out->wantsAsyncReader = 1;
#endif
    Record("Load");
#ifdef HX_FLOOD_LOAD
    {
        long accepted = 0;
        for (uint32_t seq = 0; seq < HX_FLOOD_LOAD; ++seq)
            accepted += PostSeq(seq, 0) == EVR_OK;
        RecordValue("flood accepted", accepted);
    }
#endif
    return 0;
}
#endif

#ifndef HX_ONLY_LOAD

#ifdef HX_HANG
HX_EXPORT int Open(void* pin, void* pout) {
    (void)pin;
    (void)pout;
    PostSeq(0, 0);
    return 0;
}
#else
VDZ_PLUGIN_NOOP(Open)
#endif

/* Own events: counted, in order, intact. */
static void Own(const void* data, uint32_t length) {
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

HX_EXPORT int Write(void* pin, void* pout) {
    struct _WriteParmsIn* in = (struct _WriteParmsIn*)pin;
    struct _WriteParmsOut* out = (struct _WriteParmsOut*)pout;
#ifdef HX_KEEPER
    if (in->event.data) {
        out->keep = 1;
#ifdef HX_FORGE
        PostEvent(PLUGIN_ID_CORE, EVT_RELEASE, in->event.data, 0, 0);
#endif
        PostEvent(g_id, EVT_RELEASE, in->event.data, 0, 0);
        return 0;
    }
#endif
#ifdef HX_SLOW
    if (in->event.data && in->event.sourceId != g_id && in->event.length >= HX_LENGTH &&
        in->event.length < HX_LENGTH + HX_SPAN) {
        uint32_t seq = 0;
        for (int i = 0; i < 20; ++i)
            Nap();
        if (!Intact(in->event.data, in->event.length, &seq))
            __atomic_add_fetch(&g_disorder, 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&g_seen, 1, __ATOMIC_SEQ_CST);
    }
#endif
    if (in->event.sourceId != g_id)
        return 0;
#ifdef HX_HANG
    Record("write hangs");
    while (!__atomic_load_n(&g_released, __ATOMIC_SEQ_CST))
        Nap();
    Record("write returned");
#endif
    Own(in->event.data, in->event.length);
#ifdef HX_BAD_RELEASE
    void* expected = NULL;
    if (in->event.data && __atomic_compare_exchange_n(&g_keptPayload, &expected, in->event.data, 0,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        out->keep = 1;
#else
    (void)out;
#endif
    return 0;
}

#if defined(HX_STUCK)
/* Waits for HxRelease, a minute at most so that a failing test ends. */
static void Stuck(void) {
    for (int i = 0; i < 60000 && !__atomic_load_n(&g_released, __ATOMIC_SEQ_CST); ++i)
        Nap();
    /* After the stop: the core is still there, its dispatcher is not. */
    PostSeq(1, 0);
}
#endif

#if defined(HX_FOREVER)
static long g_refused; /* __atomic */
HX_EXPORT long HxRefused(void) { return __atomic_load_n(&g_refused, __ATOMIC_SEQ_CST); }

static void Forever(const char* what, uint32_t replyKey) {
    Record(what);
    for (uint32_t seq = 0;; ++seq) {
        if (PostSeq(seq, replyKey) == EVR_REFUSED)
            __atomic_add_fetch(&g_refused, 1, __ATOMIC_SEQ_CST);
        Nap();
    }
}
#endif

#ifdef HX_BAD_RELEASE
static void Release(const char* what, void* data, uint32_t holder) {
    char text[128];
    snprintf(text, sizeof text, "release %s %d", what, PostEvent(holder, EVT_RELEASE, data, 0, 0));
    Record(text);
}

static void BadReleases(void) {
    unsigned char local[64];
    memset(local, 0x5A, sizeof local);
    void* own = malloc(100);
    Release("stack", local, g_id);
    Release("heap", own, g_id);
    Release("odd", (void*)(uintptr_t)0x10, g_id);
    Release("null", NULL, g_id);
    Release("stack-as-nobody", local, 0);
    free(own);

    /* A payload of our own, kept on delivery. */
    if (PostSeq(0, 0) != EVR_OK)
        Record("post refused");
    for (int i = 0; i < 10000 && !__atomic_load_n(&g_keptPayload, __ATOMIC_SEQ_CST); ++i)
        Nap();
    void* kept = __atomic_load_n(&g_keptPayload, __ATOMIC_SEQ_CST);
    if (!kept) {
        Record("nothing kept");
        return;
    }
    uint32_t seq = 0;
    Release("kept-as-stranger", kept, 0x7777);
    Release("kept-as-nobody", kept, 0);
    Release("kept-as-core", kept, PLUGIN_ID_CORE);
    /* Still ours: it must still hold what was posted. */
    Record(Intact(kept, HX_LENGTH, &seq) && seq == 0 ? "kept intact" : "kept damaged");
    Release("kept", kept, g_id);
    Release("kept-again", kept, g_id);
    Record("releases done");
}
#endif

HX_EXPORT int IOCTL(void* pin, void* pout) {
    struct _IOCTLParmsIn* in = (struct _IOCTLParmsIn*)pin;
    (void)pout;
    if (in->code != IOCTL_CODE_WORKER)
        return 0;
#if defined(HX_FOREVER)
    Forever("worker forever", 0);
#elif defined(HX_STUCK)
    Record("worker stuck");
    Stuck();
    Record("worker released");
#elif defined(HX_BAD_RELEASE)
    BadReleases();
    while (!__atomic_load_n(&g_closing, __ATOMIC_SEQ_CST))
        Nap();
#endif
    return 0;
}

HX_EXPORT int Read(void* pin, void* pout) {
    struct _ReadParmsIn* in = (struct _ReadParmsIn*)pin;
    (void)pout;
#if defined(HX_FOREVER)
    Forever(in->replyKey ? "request forever" : "reader forever", in->replyKey);
#elif defined(HX_STUCK)
    Record(in->replyKey ? "request stuck" : "reader stuck");
    Stuck();
    Record(in->replyKey ? "request released" : "reader released");
#elif defined(HX_REPLY_FLOOD)
    if (in->replyKey == 0)
        return 0;
    long accepted = 0;
    for (uint32_t seq = 0; seq < HX_REPLY_FLOOD; ++seq) {
        accepted += PostSeq(seq, in->replyKey) == EVR_OK;
        accepted += PostEvent(g_id, EVT_SUB3, NULL, 0, in->replyKey) == EVR_OK;
    }
    RecordValue("replies accepted", accepted);
#elif defined(HX_BURST)
    if (in->replyKey == 0)
        return 0;
    const long arrived = __atomic_add_fetch(&g_arrived, 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < 30000 && __atomic_load_n(&g_arrived, __ATOMIC_SEQ_CST) < HX_BURST; ++i)
        Nap();
    if (PostSeq((uint32_t)arrived, in->replyKey) == EVR_OK)
        __atomic_add_fetch(&g_replies, 1, __ATOMIC_SEQ_CST);
#elif defined(HX_READER)
    if (in->replyKey == 0)
        return 0;
    uint32_t seq = 0;
    if (in->length == 0) {
        char text[64];
        snprintf(text, sizeof text, "request empty %p", in->data);
        Record(text);
    } else {
        Record(Intact(in->data, in->length, &seq) ? "request intact" : "request damaged");
    }
    long accepted = 0;
    for (uint32_t r = 0; r < 3; ++r)
        accepted += PostSeq(r, in->replyKey) == EVR_OK;
    RecordValue("replies accepted", accepted);
#else
    (void)in;
#endif
    return 0;
}

HX_EXPORT int Close(void* pin, void* pout) {
    (void)pin;
    (void)pout;
    Record("Close");
    __atomic_store_n(&g_closing, 1, __ATOMIC_SEQ_CST);
    return 0;
}

HX_EXPORT int Unload(void* pin, void* pout) {
    (void)pin;
    (void)pout;
    Record("Unload");
    RecordValue("seen", __atomic_load_n(&g_seen, __ATOMIC_SEQ_CST));
    RecordValue("seen empty", __atomic_load_n(&g_seenEmpty, __ATOMIC_SEQ_CST));
    RecordValue("disorder", __atomic_load_n(&g_disorder, __ATOMIC_SEQ_CST));
#ifdef HX_BURST
    RecordValue("arrived", __atomic_load_n(&g_arrived, __ATOMIC_SEQ_CST));
    RecordValue("replies", __atomic_load_n(&g_replies, __ATOMIC_SEQ_CST));
#endif
    return 0;
}

#endif /* HX_ONLY_LOAD */

HX_EXPORT void HxRelease(void) { __atomic_store_n(&g_released, 1, __ATOMIC_SEQ_CST); }

__attribute__((destructor)) static void Fini(void) {
    if (!g_name[0])
        FindName();
    /* Only into a test's file: a library left mapped ends with the process. */
    RecordTo("fini", 0);
}
