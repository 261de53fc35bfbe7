/* A test plugin, compiled into variants by its DEFINES:
 *   FX_ID n            plugin ID (default: derived from the file name, so
 *                      copies under different names differ)
 *   FX_MASK5 n         masks[5], the watchdog-services word
 *   FX_LOAD_RESULT n, FX_LOAD_ERROR n   what Load returns and sets in error
 *   FX_LOAD_SILENT     Load writes nothing into its out-block
 *   FX_OPEN_RESULT n   what Open returns
 *   FX_NO_LOAD         no "Load" symbol;  FX_ONLY_LOAD: "Load" alone
 *   FX_UNDEFINED       calls a function that no library defines
 *   FX_POST_FROM_LOAD  posts a broadcast text from inside Load
 *   FX_WORKER          asks for a worker thread, which runs until Close
 *   FX_STUCK           a worker that ignores Close; FxRelease() ends it
 *   FX_REQUESTER       a worker that posts requests (class EVT_SUB1, type 1)
 *                      until Close
 *   FX_READER          takes Read calls (masks[1] 1); FxReads() counts them
 * Every call is appended as "<file name> <call>" to calls.txt in the working
 * directory of the Load call (so a library left mapped until the process
 * exits still writes its finalizer's line there); " BAD" marks blocks that the core filled wrongly. The library's
 * finalizer adds "<file name> fini" when the loader really unmaps it.
 */
#define _GNU_SOURCE
#include "vudezova-plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define FX_EXPORT __attribute__((visibility("default")))
#define FX_UNUSED __attribute__((unused))

#ifndef FX_MASK5
#define FX_MASK5 0
#endif
#ifndef FX_LOAD_RESULT
#define FX_LOAD_RESULT 0
#endif
#ifndef FX_LOAD_ERROR
#define FX_LOAD_ERROR 0
#endif
#ifndef FX_OPEN_RESULT
#define FX_OPEN_RESULT 0
#endif
#if (defined(FX_STUCK) || defined(FX_REQUESTER)) && !defined(FX_WORKER)
#define FX_WORKER
#endif

FX_UNUSED static char g_name[256];
FX_UNUSED static char g_calls[4096] = "calls.txt";
FX_UNUSED static uint32_t g_id;
FX_UNUSED static int g_closing;       /* __atomic */
FX_UNUSED static int g_released;      /* __atomic */
FX_UNUSED static int g_workerStarted; /* __atomic */
FX_UNUSED static int g_reads;         /* __atomic */
FX_UNUSED static PluginEventFn g_post;

FX_UNUSED static void Record(const char* what) {
    char line[8192];
    int n = snprintf(line, sizeof line, "%s %s\n", g_name[0] ? g_name : "?", what);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof line)
        n = sizeof line - 1;
    int fd = open(g_calls, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    close(fd);
}

FX_UNUSED static void Nap(void) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
}

FX_UNUSED static int AllZero(const void* p, size_t n) {
    const unsigned char* b = (const unsigned char*)p;
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return 0;
    return 1;
}

FX_UNUSED static void FindName(void) {
    Dl_info info;
    if (dladdr((void*)&FindName, &info) && info.dli_fname) {
        const char* slash = strrchr(info.dli_fname, '/');
        snprintf(g_name, sizeof g_name, "%s", slash ? slash + 1 : info.dli_fname);
    }
    char cwd[3000];
    if (getcwd(cwd, sizeof cwd))
        snprintf(g_calls, sizeof g_calls, "%s/calls.txt", cwd);
}

FX_UNUSED static uint32_t IdFromName(void) {
    uint32_t h = 2166136261u;
    for (const char* p = g_name; *p; ++p)
        h = (h ^ (unsigned char)*p) * 16777619u;
    return (h & 0x0FFFFFFFu) | 0x10000000u;
}

__attribute__((destructor)) static void Fini(void) {
    if (g_name[0])
        Record("fini");
}

#ifdef FX_UNDEFINED
extern void vdz_fixture_function_nobody_defines(void);
#endif

#ifndef FX_NO_LOAD
FX_EXPORT int Load(void* pin, void* pout) {
    struct _LoadParmsIn* in = (struct _LoadParmsIn*)pin;
    struct _LoadParmsOut* out = (struct _LoadParmsOut*)pout;
    FindName();
#ifdef FX_UNDEFINED
    vdz_fixture_function_nobody_defines();
#endif
    int ok = in->size == sizeof *in && in->version == 3 && in->core && in->eventCallback &&
             out->size == sizeof *out && out->version == 1 &&
             AllZero((char*)out + 8, sizeof *out - 8);
    Record(ok ? "Load" : "Load BAD");
#ifdef FX_ID
    g_id = FX_ID;
#else
    g_id = IdFromName();
#endif
    g_post = in->eventCallback;
#ifdef FX_POST_FROM_LOAD
    {
        char text[300];
        int n = snprintf(text, sizeof text, "posted by %s from Load", g_name);
        const int32_t result = vdz_post_event(in->eventCallback, g_id, EVT_BROADCAST, EVT_TYPE_TEXT,
                                              text, (uint32_t)n);
        char what[64];
        snprintf(what, sizeof what, "posted %d", (int)result);
        Record(what);
    }
#endif
#ifndef FX_LOAD_SILENT
    out->id = g_id;
    out->masks[5] = FX_MASK5;
    out->error = FX_LOAD_ERROR;
#ifdef FX_WORKER
    out->wantsWorkerThread = 1;
#endif
#ifdef FX_READER
    out->wantsAsyncReader = 1;
    out->masks[1] = 1;
#endif
#endif
    return FX_LOAD_RESULT;
}
#endif

#ifndef FX_ONLY_LOAD
FX_EXPORT int Unload(void* pin, void* pout) {
    struct _UnloadParmsIn* in = (struct _UnloadParmsIn*)pin;
    struct _UnloadParmsOut* out = (struct _UnloadParmsOut*)pout;
    int ok = in->size == 8 && in->version == 1 && out->size == 12 && out->version == 1 &&
             out->reserved == 0;
    Record(ok ? "Unload" : "Unload BAD");
    return 0;
}

FX_EXPORT int Open(void* pin, void* pout) {
    struct _OpenParmsIn* in = (struct _OpenParmsIn*)pin;
    struct _OpenParmsOut* out = (struct _OpenParmsOut*)pout;
    int ok = in->size == 20 && in->version == 1 && AllZero(in->reserved, sizeof in->reserved) &&
             out->size == 16 && out->version == 1 && AllZero(out->reserved, sizeof out->reserved);
#ifdef FX_WORKER
    /* The worker must have been started before Open; give it time to run. */
    for (int i = 0; i < 20000 && !__atomic_load_n(&g_workerStarted, __ATOMIC_SEQ_CST); ++i)
        Nap();
    Record(!ok                                                   ? "Open BAD"
           : __atomic_load_n(&g_workerStarted, __ATOMIC_SEQ_CST) ? "Open worker-running"
                                                                 : "Open no-worker");
#else
    Record(ok ? "Open" : "Open BAD");
#endif
    return FX_OPEN_RESULT;
}

FX_EXPORT int Close(void* pin, void* pout) {
    struct _CloseParmsIn* in = (struct _CloseParmsIn*)pin;
    struct _CloseParmsOut* out = (struct _CloseParmsOut*)pout;
    int ok = in->size == 12 && in->version == 1 && in->reserved == 0 && out->size == 12 &&
             out->version == 1 && out->reserved == 0;
    Record(ok ? "Close" : "Close BAD");
    __atomic_store_n(&g_closing, 1, __ATOMIC_SEQ_CST);
    return 0;
}

FX_EXPORT int IOCTL(void* pin, void* pout) {
    struct _IOCTLParmsIn* in = (struct _IOCTLParmsIn*)pin;
    struct _IOCTLParmsOut* out = (struct _IOCTLParmsOut*)pout;
    if (in->code == IOCTL_CODE_WORKER) {
        /* Recorded before the flag, so Open's line comes after this one. */
        Record("IOCTL 1 start");
        __atomic_store_n(&g_workerStarted, 1, __ATOMIC_SEQ_CST);
#ifdef FX_STUCK
        /* Ignores Close; a minute at most, so a failing test cannot hang. */
        for (int i = 0; i < 60000 && !__atomic_load_n(&g_released, __ATOMIC_SEQ_CST); ++i)
            Nap();
#else
        while (!__atomic_load_n(&g_closing, __ATOMIC_SEQ_CST)) {
#ifdef FX_REQUESTER
            char text[] = "request";
            vdz_post_event(g_post, PLUGIN_ID_NONE, EVT_SUB1, 1, text, sizeof text);
#endif
            Nap();
        }
#endif
        Record("IOCTL 1 end");
        return 0;
    }
    char line[7000];
    int n = snprintf(line, sizeof line, "IOCTL %u %.*s%s", (unsigned)in->code,
                     (int)(in->length < 6000 ? in->length : 6000),
                     in->data ? (const char*)in->data : "",
                     out->size == 28 && out->code == in->code ? "" : " BAD");
    (void)n;
    Record(line);
    return 0;
}
#endif

#ifdef FX_READER
FX_EXPORT int Read(void* pin, void* pout) {
    (void)pin;
    (void)pout;
    __atomic_add_fetch(&g_reads, 1, __ATOMIC_SEQ_CST);
    return 0;
}
#endif

FX_EXPORT int FxReads(void) { return __atomic_load_n(&g_reads, __ATOMIC_SEQ_CST); }

FX_EXPORT void FxRelease(void) { __atomic_store_n(&g_released, 1, __ATOMIC_SEQ_CST); }
