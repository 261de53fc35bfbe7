/* A plugin whose request Read threads post 2000 replies with payload and
 * 2000 without, as fast as they can. */
#include "hostile.h"

static const struct hx_traits kTraits = {.reader = 1};

HX_LOAD(kTraits)
HX_OPEN
HX_WRITE
HX_IOCTL

VDZ_PLUGIN_ENTRY(Read) {
    const struct _ReadParmsIn* read = (const struct _ReadParmsIn*)in;
    (void)out;
    if (read->replyKey == 0)
        return 0;
    long accepted = 0;
    for (uint32_t seq = 0; seq < 2000; ++seq) {
        accepted += PostSeq(seq, read->replyKey) == EVR_OK;
        accepted += PostEvent(g_id, EVT_SUB3, NULL, 0, read->replyKey) == EVR_OK;
    }
    RecordValue("replies accepted", accepted);
    return 0;
}

HX_CLOSE_UNLOAD
