/* A plugin whose worker releases pointers the core never gave out, and
 * releases a kept payload as holders that hold nothing, then twice as
 * itself. */
#include "hostile.h"

static const struct hx_traits kTraits = {.worker = 1};

static void* g_keptPayload; /* __atomic */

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

HX_LOAD(kTraits)
HX_OPEN

/* Its first own payload is kept. */
VDZ_PLUGIN_ENTRY(Write) {
    struct _WriteParmsIn* write = (struct _WriteParmsIn*)in;
    if (write->event.sourceId != g_id)
        return 0;
    Own(write->event.data, write->event.length);
    void* expected = NULL;
    if (write->event.data &&
        __atomic_compare_exchange_n(&g_keptPayload, &expected, write->event.data, 0,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        ((struct _WriteParmsOut*)out)->keep = 1;
    return 0;
}

VDZ_PLUGIN_ENTRY(IOCTL) {
    (void)out;
    if (((struct _IOCTLParmsIn*)in)->code != IOCTL_CODE_WORKER)
        return 0;
    BadReleases();
    while (!__atomic_load_n(&g_closing, __ATOMIC_SEQ_CST))
        Nap();
    return 0;
}

HX_READ
HX_CLOSE_UNLOAD
