/* A plugin that takes the journal plugin's watchdog probe and, while a file
 * named "stall" exists in the core's working directory, does not return
 * from Write: a dispatcher stuck in a plugin call, made on demand. */
#include "vudezova-plugin.h"

#include <time.h>
#include <unistd.h>

VDZ_PLUGIN_ENTRY(Load) {
    (void)in;
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    lo->id = 0x71100;
    lo->masks[PLUGIN_MASK_SUB8] = VDZ_DISPATCH_KEY(0x00510003u);
    lo->wantsWriteEvents = 1;
    return 0;
}

VDZ_PLUGIN_ENTRY(Write) {
    (void)in;
    (void)out;
    /* At most a minute, so a test that fails cannot hold the core for good. */
    for (int i = 0; i < 6000 && access("stall", F_OK) == 0; ++i) {
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, NULL);
    }
    return 0;
}

VDZ_PLUGIN_NOOP(Open)
VDZ_PLUGIN_NOOP(Close)
VDZ_PLUGIN_NOOP(Unload)
VDZ_PLUGIN_NOOP(Read)
VDZ_PLUGIN_NOOP(Seek)
VDZ_PLUGIN_NOOP(IOCTL)
