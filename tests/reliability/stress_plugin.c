/* A plugin that loads the bus from every side at once, installed eight times
 * under different file names (so eight IDs and eight copies of its globals).
 *
 * Its worker thread posts at random until Close: payload posts of every
 * route (Write, broadcast, forced), posts without payload, live frames with
 * key frames, releases of the payloads it keeps, requests, blocks of reply
 * keys and replies from a thread that is no reader. Its Write and IOCTL
 * entries (dispatcher thread) check every payload and keep some of them for
 * the worker to release. Its Read entry (request threads) replies, paced by
 * the core, with and without payload; the asynchronous reader idles until
 * Close.
 *
 * Payload lengths tell the test's allocation watch what a copy is for:
 * posts and live frames in [STRESS_POST_MIN, +STRESS_SPAN), replies in
 * [STRESS_REPLY_MIN, ...), requests in [STRESS_REQUEST_MIN, ...).
 *
 * When the library is unmapped the counters go as one line to stress.txt
 * in the working directory: "<file> <name>=<value> ...".
 */
#define _GNU_SOURCE
#include "stress_plugin.h"
#include "vudezova-plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define FX_EXPORT __attribute__((visibility("default")))

#define KEPT_MAX        256
#define OUTSTANDING_MAX 64

static char g_name[256];
static uint32_t g_id;
static PluginEventFn g_post;
static int g_closing;    /* __atomic */
static int g_workerDone; /* __atomic */

/* Kept payloads, oldest first, so none waits for long. */
static pthread_mutex_t g_keptMutex = PTHREAD_MUTEX_INITIALIZER;
static void* g_kept[KEPT_MAX]; /* guarded by g_keptMutex */
static int g_keptFirst;        /* guarded by g_keptMutex */
static int g_keptCount;        /* guarded by g_keptMutex */

/* Every counter is updated with __atomic builtins from several threads. */
static long g_counters[STRESS_COUNTERS];
#define COUNT(c) __atomic_add_fetch(&g_counters[c], 1, __ATOMIC_SEQ_CST)
#define VALUE(c) __atomic_load_n(&g_counters[c], __ATOMIC_SEQ_CST)

static const char* const g_counterNames[STRESS_COUNTERS] = STRESS_COUNTER_NAMES;

static void Nap(long ns) {
    struct timespec ts = {0, ns};
    nanosleep(&ts, NULL);
}

static uint32_t Next(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

static uint8_t PatternByte(uint32_t seq, uint32_t i) { return (uint8_t)(seq + i * 31u); }

/* Fills a payload: header (magic, source, seq, length), then the pattern. */
static void Fill(uint8_t* buffer, uint32_t length, uint32_t seq) {
    const uint32_t header[4] = {STRESS_MAGIC, g_id, seq, length};
    memcpy(buffer, header, sizeof header);
    for (uint32_t i = sizeof header; i < length; ++i)
        buffer[i] = PatternByte(seq, i);
}

/* 1: one of ours, intact; 0: not one of ours; -1: one of ours, damaged.
 * Samples the pattern so the dispatcher stays fast. */
static int Check(const void* data, uint32_t length, uint32_t* source) {
    if (data == NULL || length < 16)
        return 0;
    uint32_t header[4];
    memcpy(header, data, sizeof header);
    if (header[0] != STRESS_MAGIC)
        return 0;
    const uint8_t* b = (const uint8_t*)data;
    if (header[3] != length)
        return -1;
    const uint32_t at[3] = {16, length / 2, length - 1};
    for (int k = 0; k < 3; ++k)
        if (at[k] >= 16 && b[at[k]] != PatternByte(header[2], at[k]))
            return -1;
    *source = header[1];
    return 1;
}

static int Post(uint32_t source, uint32_t classes, uint32_t type, const void* data, uint32_t length,
                uint32_t replyKey, uint8_t keyFrame) {
    struct _EventParmsIn ev = vdz_event(source, classes, type, data, length);
    ev.replyKey = replyKey;
    ev.detail.video.keyFrame = keyFrame;
    return vdz_post(g_post, &ev);
}

static void ReleaseOne(void) {
    void* data = NULL;
    pthread_mutex_lock(&g_keptMutex);
    if (g_keptCount > 0) {
        data = g_kept[g_keptFirst];
        g_keptFirst = (g_keptFirst + 1) % KEPT_MAX;
        --g_keptCount;
    }
    pthread_mutex_unlock(&g_keptMutex);
    if (data) {
        Post(g_id, EVT_RELEASE, 0, data, 0, 0, 0);
        COUNT(C_RELEASES);
    }
}

/* Called on the dispatcher thread for every delivery; returns keep. */
static int Receive(const void* data, uint32_t length, int fromSelf, uint32_t seq) {
    uint32_t source = 0;
    const int mine = Check(data, length, &source);
    if (mine < 0)
        COUNT(C_DAMAGED);
    if (mine > 0 && source == g_id)
        fromSelf = 1;
    if (fromSelf)
        COUNT(data ? C_SEEN_OWN_PAYLOAD : C_SEEN_OWN_EMPTY);
    COUNT(C_DELIVERIES);
    /* Keep about one payload in eight, for the worker to release. */
    if (data == NULL || mine <= 0 || (seq + g_id) % 8 != 0)
        return 0;
    int keep = 0;
    pthread_mutex_lock(&g_keptMutex);
    if (g_keptCount < KEPT_MAX) {
        g_kept[(g_keptFirst + g_keptCount++) % KEPT_MAX] = (void*)data;
        keep = 1;
    }
    pthread_mutex_unlock(&g_keptMutex);
    if (keep)
        COUNT(C_KEPT);
    return keep;
}

static uint32_t SeqOf(const void* data, uint32_t length) {
    uint32_t header[4];
    if (data == NULL || length < 16)
        return 1;
    memcpy(header, data, sizeof header);
    return header[2];
}

static void FindName(void) {
    Dl_info info;
    if (dladdr((void*)&FindName, &info) && info.dli_fname) {
        const char* slash = strrchr(info.dli_fname, '/');
        snprintf(g_name, sizeof g_name, "%s", slash ? slash + 1 : info.dli_fname);
    }
}

static uint32_t IdFromName(void) {
    uint32_t h = 2166136261u;
    for (const char* p = g_name; *p; ++p)
        h = (h ^ (unsigned char)*p) * 16777619u;
    return (h & 0x0FFFFFFFu) | 0x10000000u;
}

FX_EXPORT int Load(void* pin, void* pout) {
    struct _LoadParmsIn* in = (struct _LoadParmsIn*)pin;
    struct _LoadParmsOut* out = (struct _LoadParmsOut*)pout;
    FindName();
    g_id = IdFromName();
    g_post = in->eventCallback;
    out->id = g_id;
    for (int i = 0; i < PLUGIN_MASKS; ++i)
        out->masks[i] = 0xFFFFFFFFu;
    out->wantsWorkerThread = 1;
    out->wantsAsyncReader = 1;
    out->wantsWriteEvents = 1;
    return 0;
}

VDZ_PLUGIN_NOOP(Open)

static void Work(void) {
    static const uint32_t kRoutes[] = {0,          0,
                                       0,          EVT_BROADCAST,
                                       EVT_FORCED, EVT_BROADCAST | EVT_FORCED};
    static const uint32_t kClasses[] = {EVT_VIDEO, EVT_SUB1, EVT_ALARM, EVT_SUB3, EVT_SUB4,
                                        EVT_SUB5,  EVT_LOG,  EVT_SUB7,  EVT_SUB8};
    static uint8_t buffer[STRESS_REQUEST_MIN + STRESS_SPAN]; /* the longest kind */
    uint32_t state = g_id | 1u;
    uint32_t seq = 0;
    struct timespec lastRequest = {0, 0};
    while (!__atomic_load_n(&g_closing, __ATOMIC_SEQ_CST)) {
        /* Back-pressure: the dispatcher must keep up with eight of us. */
        const long own = VALUE(C_ACCEPTED_PAYLOAD) + VALUE(C_ACCEPTED_EMPTY);
        const long seen = VALUE(C_SEEN_OWN_PAYLOAD) + VALUE(C_SEEN_OWN_EMPTY);
        if (own - seen > OUTSTANDING_MAX) {
            ReleaseOne();
            Nap(200000);
            continue;
        }
        const uint32_t r = Next(&state) % 100;
        const uint32_t length = STRESS_POST_MIN + Next(&state) % STRESS_SPAN;
        ++seq;
        if (r < 35) { /* a payload post on any route */
            const uint32_t classes = kClasses[Next(&state) % 9] | kRoutes[Next(&state) % 6];
            Fill(buffer, length, seq);
            if (Post(g_id, classes, Next(&state) & ~EVT_TYPE_LIVE, buffer, length, 0, 0) == EVR_OK)
                COUNT(C_ACCEPTED_PAYLOAD);
            else
                COUNT(C_UNEXPECTED);
        } else if (r < 50) { /* without payload: null data, or a zero length */
            const int nullData = Next(&state) & 1;
            if (Post(g_id, kClasses[1 + Next(&state) % 8], Next(&state), nullData ? NULL : buffer,
                     nullData ? length : 0, 0, 0) == EVR_OK)
                COUNT(C_ACCEPTED_EMPTY);
            else
                COUNT(C_UNEXPECTED);
        } else if (r < 70) { /* a live frame; one in thirty is a key frame */
            const uint8_t key = Next(&state) % 30 == 0 ? 1 : (uint8_t)(Next(&state) % 4 + 2);
            Fill(buffer, length, seq);
            const int result = Post(g_id, EVT_VIDEO, EVT_TYPE_LIVE | (Next(&state) & 0xFFFF),
                                    buffer, length, 0, key);
            if (result == EVR_OK) {
                COUNT(C_ACCEPTED_PAYLOAD);
                COUNT(C_LIVE_ACCEPTED);
            } else if (result == EVR_NO_STREAM || result == EVR_STREAM_DROPPED ||
                       result == EVR_THROTTLED) {
                COUNT(C_LIVE_REFUSED);
            } else {
                COUNT(C_UNEXPECTED);
            }
        } else if (r < 88) {
            ReleaseOne();
        } else if (r < 94) { /* a request, at most one per 50 ms */
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long ms = (now.tv_sec - lastRequest.tv_sec) * 1000 +
                            (now.tv_nsec - lastRequest.tv_nsec) / 1000000;
            if (ms < 50)
                continue;
            lastRequest = now;
            const uint32_t rlen = STRESS_REQUEST_MIN + Next(&state) % STRESS_SPAN;
            const int withPayload = Next(&state) % 4 != 0;
            Fill(buffer, rlen, seq);
            if (Post(0, EVT_SUB1, Next(&state), withPayload ? buffer : NULL, withPayload ? rlen : 0,
                     1 + Next(&state) % 16, 0) == EVR_OK)
                COUNT(C_REQUESTS);
            else
                COUNT(C_UNEXPECTED);
        } else if (r < 97) { /* a block of a reply key */
            if (Post(0, EVT_BLOCK_REPLY, 0, NULL, 0, 1 + Next(&state) % 16, 0) == EVR_OK)
                COUNT(C_BLOCKS);
            else
                COUNT(C_UNEXPECTED);
        } else { /* a reply from a thread that is no reader: refused */
            const uint32_t rlen = STRESS_REPLY_MIN + Next(&state) % STRESS_SPAN;
            Fill(buffer, rlen, seq);
            if (Post(g_id, EVT_SUB3, 0, buffer, rlen, 1 + Next(&state) % 16, 0) == EVR_REFUSED) {
                COUNT(C_REPLIES_REFUSED);
                COUNT(C_REFUSED_PAYLOAD);
            } else
                COUNT(C_UNEXPECTED);
        }
    }
    /* Everything still kept goes back before the worker ends. */
    for (;;) {
        pthread_mutex_lock(&g_keptMutex);
        const int left = g_keptCount;
        pthread_mutex_unlock(&g_keptMutex);
        if (left == 0)
            break;
        ReleaseOne();
    }
}

FX_EXPORT int IOCTL(void* pin, void* pout) {
    struct _IOCTLParmsIn* in = (struct _IOCTLParmsIn*)pin;
    struct _IOCTLParmsOut* out = (struct _IOCTLParmsOut*)pout;
    if (in->code == IOCTL_CODE_WORKER) {
        COUNT(C_THREADS_IN);
        Work();
        __atomic_store_n(&g_workerDone, 1, __ATOMIC_SEQ_CST);
        COUNT(C_THREADS_OUT);
        return 0;
    }
    /* Forced and broadcast notifications carry no source: the header says. */
    out->keep = (uint32_t)Receive(in->data, in->length, 0, SeqOf(in->data, in->length));
    return 0;
}

FX_EXPORT int Write(void* pin, void* pout) {
    struct _WriteParmsIn* in = (struct _WriteParmsIn*)pin;
    struct _WriteParmsOut* out = (struct _WriteParmsOut*)pout;
    const struct _EventFields* ev = &in->event;
    out->keep =
        (uint32_t)Receive(ev->data, ev->length, ev->sourceId == g_id, SeqOf(ev->data, ev->length));
    return 0;
}

FX_EXPORT int Read(void* pin, void* pout) {
    struct _ReadParmsIn* in = (struct _ReadParmsIn*)pin;
    (void)pout;
    COUNT(C_THREADS_IN);
    if (in->replyKey == 0) { /* the asynchronous reader idles until Close */
        while (!__atomic_load_n(&g_closing, __ATOMIC_SEQ_CST))
            Nap(1000000);
        COUNT(C_THREADS_OUT);
        return 0;
    }
    COUNT(C_READS);
    uint32_t source = 0;
    if (in->data) {
        COUNT(C_READS_PAYLOAD);
        if (Check(in->data, in->length, &source) < 0)
            COUNT(C_DAMAGED);
    }
    uint32_t state = (uint32_t)(uintptr_t)in ^ g_id ^ in->replyKey;
    state |= 1u;
    uint8_t buffer[STRESS_REPLY_MIN + STRESS_SPAN];
    const uint32_t replies = 1 + Next(&state) % 4;
    for (uint32_t i = 0; i < replies; ++i) {
        const int withPayload = Next(&state) % 3 != 0;
        const uint32_t length = STRESS_REPLY_MIN + Next(&state) % STRESS_SPAN;
        const uint32_t seq = Next(&state);
        if (withPayload)
            Fill(buffer, length, seq);
        const int result = Post(g_id, EVT_SUB3, seq, withPayload ? buffer : NULL,
                                withPayload ? length : 0, in->replyKey, 0);
        if (result == EVR_OK) {
            COUNT(withPayload ? C_ACCEPTED_PAYLOAD : C_ACCEPTED_EMPTY);
            COUNT(C_REPLIES);
            if (withPayload)
                COUNT(C_REPLIES_PAYLOAD);
        } else if (result == EVR_REFUSED) {
            COUNT(C_REPLIES_REFUSED);
            if (withPayload)
                COUNT(C_REFUSED_PAYLOAD);
        } else {
            COUNT(C_UNEXPECTED);
        }
    }
    COUNT(C_THREADS_OUT);
    return 0;
}

FX_EXPORT int Close(void* pin, void* pout) {
    (void)pin;
    (void)pout;
    __atomic_store_n(&g_closing, 1, __ATOMIC_SEQ_CST);
    /* The worker gives back what it kept before Unload; ten seconds at most. */
    for (int i = 0; i < 10000 && !__atomic_load_n(&g_workerDone, __ATOMIC_SEQ_CST); ++i)
        Nap(1000000);
    return 0;
}

FX_EXPORT int Unload(void* pin, void* pout) {
    (void)pin;
    (void)pout;
    /* A well-behaved plugin: its threads have returned before Unload ends. */
    for (int i = 0; i < 10000 && VALUE(C_THREADS_IN) != VALUE(C_THREADS_OUT); ++i)
        Nap(1000000);
    return 0;
}

/* The counters are written when the library is unmapped: by then every
 * thread the core started here has left, also one that was started just
 * before the stop and entered Read after Unload. */
__attribute__((destructor)) static void Fini(void) {
    if (!g_name[0])
        return;
    pthread_mutex_lock(&g_keptMutex);
    g_counters[C_KEPT_LEFT] = g_keptCount;
    pthread_mutex_unlock(&g_keptMutex);
    char line[2048];
    int n = snprintf(line, sizeof line, "%s", g_name);
    for (int c = 0; c < STRESS_COUNTERS && n > 0 && (size_t)n < sizeof line; ++c)
        n += snprintf(line + n, sizeof line - (size_t)n, " %s=%ld", g_counterNames[c], VALUE(c));
    if (n > 0 && (size_t)n < sizeof line - 1) {
        line[n++] = '\n';
        int fd = open("stress.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t written = write(fd, line, (size_t)n);
            (void)written;
            close(fd);
        }
    }
}
