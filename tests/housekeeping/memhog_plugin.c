/* A camera-like test plugin: posts live frames on the test's request, takes
 * and gives back a large block of resident memory, counts the Read calls of
 * its asynchronous reader and keeps the log lines and alarms it is sent.
 * Built twice: HK_ID is its ID, HK_ASYNC_READER whether it asks for a reader.
 * The test calls the hk_* functions on its own thread. */
#include "vudezova-plugin.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#define EXPORT __attribute__((visibility("default")))

static PluginEventFn s_Post;
static pthread_mutex_t s_Mutex = PTHREAD_MUTEX_INITIALIZER;
static int s_Reads;         /* guarded by s_Mutex */
static char s_Seen[16384];  /* guarded by s_Mutex; received texts, NUL-separated */
static size_t s_SeenLength; /* guarded by s_Mutex */
static void* s_Block;       /* the test's thread only */
static size_t s_BlockSize;

EXPORT int Load(void* in, void* out) {
    struct _LoadParmsIn* li = (struct _LoadParmsIn*)in;
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    s_Post = li->eventCallback;
    lo->id = HK_ID;
    lo->masks[2] = 0x02000010u; /* alarms */
    lo->masks[6] = 0x02000002u; /* log lines */
    lo->wantsAsyncReader = HK_ASYNC_READER;
    lo->wantsWriteEvents = 1;
    return 0;
}

EXPORT int Read(void* in, void* out) {
    (void)in;
    (void)out;
    pthread_mutex_lock(&s_Mutex);
    ++s_Reads;
    pthread_mutex_unlock(&s_Mutex);
    return 0;
}

EXPORT int Write(void* in, void* out) {
    const struct _WriteParmsIn* wi = (const struct _WriteParmsIn*)in;
    (void)out;
    pthread_mutex_lock(&s_Mutex);
    size_t n = wi->event.data ? wi->event.length : 0;
    if (s_SeenLength + n + 1 <= sizeof s_Seen) {
        memcpy(s_Seen + s_SeenLength, wi->event.data, n);
        s_SeenLength += n;
        s_Seen[s_SeenLength++] = '\0';
    }
    pthread_mutex_unlock(&s_Mutex);
    return 0;
}

VDZ_PLUGIN_NOOP(Unload)
VDZ_PLUGIN_NOOP(Open)
VDZ_PLUGIN_NOOP(Close)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)

/* Posts one live frame and returns the core's result code. */
EXPORT int hk_post_frame(int keyFrame) {
    char frame[64] = "frame";
    struct _EventParmsIn e = vdz_event(HK_ID, EVT_VIDEO, EVT_TYPE_LIVE, frame, sizeof frame);
    e.detail.video.keyFrame = (uint8_t)keyFrame;
    return vdz_post(s_Post, &e);
}

/* Maps and touches size bytes, so they are resident; 0 on success. */
EXPORT int hk_hog(size_t size) {
    void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return -1;
    memset(p, 0x5A, size);
    s_Block = p;
    s_BlockSize = size;
    return 0;
}

EXPORT void hk_release(void) {
    if (s_Block)
        munmap(s_Block, s_BlockSize);
    s_Block = NULL;
}

EXPORT int hk_reads(void) {
    pthread_mutex_lock(&s_Mutex);
    int n = s_Reads;
    pthread_mutex_unlock(&s_Mutex);
    return n;
}

/* 1 when a received payload starts with text. */
EXPORT int hk_saw(const char* text) {
    int found = 0;
    pthread_mutex_lock(&s_Mutex);
    for (size_t at = 0; at < s_SeenLength && !found; at += strlen(s_Seen + at) + 1)
        found = strncmp(s_Seen + at, text, strlen(text)) == 0;
    pthread_mutex_unlock(&s_Mutex);
    return found;
}
