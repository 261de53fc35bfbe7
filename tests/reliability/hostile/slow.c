/* A plugin that takes its time in Write, then checks the payload. */
#include "hostile.h"

/* Write naps 20 times, 1 ms each, on another source's payload of 9000 to 9499 bytes before
   checking it; own events go to HxWrite. */
static const struct hx_traits kTraits = {0};

HX_LOAD(kTraits)
HX_OPEN

VDZ_PLUGIN_ENTRY(Write) {
    struct _WriteParmsIn* write = (struct _WriteParmsIn*)in;
    if (write->event.data && write->event.sourceId != g_id && write->event.length >= HX_LENGTH &&
        write->event.length < HX_LENGTH + HX_SPAN) {
        uint32_t seq = 0;
        for (int i = 0; i < 20; ++i)
            Nap();
        if (!Intact(write->event.data, write->event.length, &seq))
            __atomic_add_fetch(&g_disorder, 1, __ATOMIC_SEQ_CST);
        /* Damaged payloads count here too; HxWrite returns early for other sources, so none is
           counted twice. */
        __atomic_add_fetch(&g_seen, 1, __ATOMIC_SEQ_CST);
    }
    return HxWrite(in, out);
}

HX_IOCTL
HX_READ
HX_CLOSE_UNLOAD
