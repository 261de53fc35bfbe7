/* A plugin that binds the host callback by its exported name instead of
 * taking it from _LoadParmsIn, and reports what happened to bysymbol.txt
 * in the working directory. */
#include "vudezova-plugin.h"

#include <stdio.h>
#include <string.h>

static void Note(const char* text) {
    FILE* f = fopen("bysymbol.txt", "a");
    if (f) {
        fprintf(f, "%s\n", text);
        fclose(f);
    }
}

VDZ_PLUGIN_ENTRY(Load) {
    struct _LoadParmsIn* li = in;
    struct _LoadParmsOut* lo = out;
    lo->id = 0x00077001u;
    lo->masks[6] = 0xFFFFFFFFu; /* log lines */
    lo->wantsWriteEvents = 1;
    Note(li->eventCallback == &FlatPluginEvent ? "callback is FlatPluginEvent"
                                               : "callback differs");
    static char text[] = "posted by symbol";
    const int32_t result =
        vdz_post_event(&FlatPluginEvent, lo->id, EVT_LOG, EVT_TYPE_TEXT, text, sizeof text - 1);
    Note(result == EVR_OK ? "post accepted" : "post refused");
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    const struct _EventFields* ev = &((struct _WriteParmsIn*)in)->event;
    (void)out;
    if (ev->sourceId == 0x00077001u && ev->length == 16 &&
        memcmp(ev->data, "posted by symbol", 16) == 0)
        Note("delivered");
    return 0;
}

VDZ_PLUGIN_NOOP(Unload)
VDZ_PLUGIN_NOOP(Open)
VDZ_PLUGIN_NOOP(Close)
VDZ_PLUGIN_NOOP(IOCTL)
VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)
