/* A plugin whose worker, asynchronous reader and request threads ignore
 * Close; HxRelease() lets them go, and each then posts one more event. */
#include "hostile.h"

static const struct hx_traits kTraits = {.worker = 1, .reader = 1};

/* Waits for HxRelease, a minute at most so that a failing test ends. */
static void Stuck(void) {
    for (int i = 0; i < 60000 && !__atomic_load_n(&g_released, __ATOMIC_SEQ_CST); ++i)
        Nap();
    /* After the stop: the core is still there, its dispatcher is not. */
    PostSeq(1, 0);
}

HX_LOAD(kTraits)
HX_OPEN
HX_WRITE

VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)out;
    if (((struct _IOCTLParmsIn*)in)->code != IOCTL_CODE_WORKER)
        return 0;
    Record("worker stuck");
    Stuck();
    Record("worker released");
    return 0;
}

VDZ_PLUGIN_ENTRY(Read) {
    const struct _ReadParmsIn* read = (const struct _ReadParmsIn*)in;
    (void)out;
    Record(read->replyKey ? "request stuck" : "reader stuck");
    Stuck();
    Record(read->replyKey ? "request released" : "reader released");
    return 0;
}

HX_CLOSE_UNLOAD
