/* A plugin that exports everything but Load. */
#include "hostile.h"

HX_OPEN
HX_WRITE
HX_IOCTL
HX_READ
HX_CLOSE_UNLOAD
