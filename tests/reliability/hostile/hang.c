/* A plugin that posts one event to itself in Open, and whose Write does not
 * return from it until HxRelease(). */
#include "hostile.h"

static const struct hx_traits kTraits = {0};

HX_LOAD(kTraits)

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    PostSeq(0, 0);
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    if (((struct _WriteParmsIn*)in)->event.sourceId == g_id) {
        Record("write hangs");
        while (!__atomic_load_n(&g_released, __ATOMIC_SEQ_CST))
            Nap();
        Record("write returned");
    }
    return HxWrite(in, out);
}

HX_IOCTL
HX_READ
HX_CLOSE_UNLOAD
