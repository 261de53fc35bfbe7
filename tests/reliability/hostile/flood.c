/* A plugin whose Load posts 5000 payload events (seq 0..4999) to itself. */
#include "hostile.h"

static const struct hx_traits kTraits = {0};

VDZ_PLUGIN_ENTRY(Load) {
    HxLoad(in, out, &kTraits);
    long accepted = 0;
    for (uint32_t seq = 0; seq < 5000; ++seq)
        accepted += PostSeq(seq, 0) == EVR_OK;
    RecordValue("flood accepted", accepted);
    return 0;
}
HX_OPEN
HX_WRITE
HX_IOCTL
HX_READ
HX_CLOSE_UNLOAD
