/* A plugin that keeps every payload it receives and, still inside Write,
 * releases it again. */
#include "hostile.h"

static const struct hx_traits kTraits = {0};

HX_LOAD(kTraits)
HX_OPEN

VDZ_PLUGIN_ENTRY(Write) {
    struct _WriteParmsIn* write = (struct _WriteParmsIn*)in;
    if (write->event.data) {
        ((struct _WriteParmsOut*)out)->keep = 1;
        PostEvent(g_id, EVT_RELEASE, write->event.data, 0, 0);
        return 0;
    }
    return HxWrite(in, out);
}

HX_IOCTL
HX_READ
HX_CLOSE_UNLOAD
