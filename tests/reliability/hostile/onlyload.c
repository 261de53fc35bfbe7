/* A plugin that exports Load alone, yet asks for every thread and
 * subscribes to everything. */
#include "hostile.h"

static const struct hx_traits kTraits = {.worker = 1, .reader = 1};

HX_LOAD(kTraits)
