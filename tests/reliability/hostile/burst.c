/* A plugin whose request Read threads wait until 16 of them are in Read at
 * once (30 seconds at most), then reply once each with payload. */
#include "hostile.h"

#define HX_BURST 16

static const struct hx_traits kTraits = {.reader = 1};

static long g_arrived; /* __atomic: request threads come in */
static long g_replies; /* __atomic: their replies accepted */

HX_LOAD(kTraits)
HX_OPEN
HX_WRITE
HX_IOCTL

VDZ_PLUGIN_ENTRY(Read) {
    const struct _ReadParmsIn* read = (const struct _ReadParmsIn*)in;
    (void)out;
    if (read->replyKey == 0)
        return 0;
    const long arrived = __atomic_add_fetch(&g_arrived, 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < 30000 && __atomic_load_n(&g_arrived, __ATOMIC_SEQ_CST) < HX_BURST; ++i)
        Nap();
    if (PostSeq((uint32_t)arrived, read->replyKey) == EVR_OK)
        __atomic_add_fetch(&g_replies, 1, __ATOMIC_SEQ_CST);
    return 0;
}

VDZ_PLUGIN_ENTRY(Close) {
    (void)in;
    (void)out;
    return HxClose();
}

VDZ_PLUGIN_ENTRY(Unload) {
    (void)in;
    (void)out;
    HxUnloadRecord();
    RecordValue("arrived", __atomic_load_n(&g_arrived, __ATOMIC_SEQ_CST));
    RecordValue("replies", __atomic_load_n(&g_replies, __ATOMIC_SEQ_CST));
    return 0;
}
