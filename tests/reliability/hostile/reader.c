/* A plain reader: a request's Read thread replies three times with payload
 * (and says which buffer an empty request came in). */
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
    uint32_t seq = 0;
    if (read->length == 0) {
        char text[64];
        snprintf(text, sizeof text, "request empty %p", read->data);
        Record(text);
    } else {
        Record(Intact(read->data, read->length, &seq) ? "request intact" : "request damaged");
    }
    long accepted = 0;
    for (uint32_t r = 0; r < 3; ++r)
        accepted += PostSeq(r, read->replyKey) == EVR_OK;
    RecordValue("replies accepted", accepted);
    return 0;
}

HX_CLOSE_UNLOAD
