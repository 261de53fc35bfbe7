/* A plugin that behaves: the others' yardstick. */
#include "hostile.h"

static const struct hx_traits kTraits = {0};

HX_LOAD(kTraits)
HX_OPEN
HX_WRITE
HX_IOCTL
HX_READ
HX_CLOSE_UNLOAD
