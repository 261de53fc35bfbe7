/* A fixture plugin that posts log lines, some with the system-log priority
 * they ask for: one from Load (before the core's inventory), three from
 * Open. */
#include "vudezova-plugin.h"

#include <syslog.h>

#define FX_ID 0x00520001u

static PluginEventFn g_post;

static void Say(const char* text, uint32_t length, int priority) {
    struct _EventParmsIn in = vdz_event(FX_ID, EVT_LOG, EVT_TYPE_TEXT, text, length);
    if (priority >= 0)
        in.detail.log.priority = VDZ_LOG_PRIORITY(priority);
    vdz_post(g_post, &in);
}

VDZ_PLUGIN_ENTRY(Load) {
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    g_post = ((struct _LoadParmsIn*)in)->eventCallback;
    lo->id = FX_ID;
    Say("logger: loaded", 14, -1);
    return 0;
}

VDZ_PLUGIN_ENTRY(Open) {
    (void)in;
    (void)out;
    Say("logger: disk 100% full", 22, LOG_WARNING);
    Say("logger: two\nlines\n", 18, LOG_ERR);
    Say("logger: plain\0tail", 18, -1);
    return 0;
}

VDZ_PLUGIN_NOOP(Close)
VDZ_PLUGIN_NOOP(Unload)
VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Write)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
