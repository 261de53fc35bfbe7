/* A plugin that calls a function no library defines. */
#include "hostile.h"

extern void vdz_hostile_function_nobody_defines(void);

static const struct hx_traits kTraits = {0};

VDZ_PLUGIN_ENTRY(Load) {
    vdz_hostile_function_nobody_defines();
    return HxLoad(in, out, &kTraits);
}
HX_OPEN
HX_WRITE
HX_IOCTL
HX_READ
HX_CLOSE_UNLOAD
