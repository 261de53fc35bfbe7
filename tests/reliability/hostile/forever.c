/* A plugin whose worker, asynchronous reader and request threads ignore
 * Close and post (the request thread: reply) until the process ends;
 * HxRefused() counts the posts refused. */
#include "hostile.h"

static const struct hx_traits kTraits = {.worker = 1, .reader = 1};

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

HX_LOAD(kTraits)
HX_OPEN
HX_WRITE

VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)out;
    if (((struct _IOCTLParmsIn*)in)->code == IOCTL_CODE_WORKER)
        Forever("worker forever", 0);
    return 0;
}

VDZ_PLUGIN_ENTRY(Read) {
    const struct _ReadParmsIn* read = (const struct _ReadParmsIn*)in;
    (void)out;
    Forever(read->replyKey ? "request forever" : "reader forever", read->replyKey);
    return 0;
}

HX_CLOSE_UNLOAD
