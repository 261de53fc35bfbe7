// Event posting. STUB: replaced by the bus work.
#include "host/dvrcore.h"

int dvrcore::PluginEvent(_EventParmsIn*, _EventParmsOut* out) {
    out->result = EVR_OK;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int FlatPluginEvent(_EventParmsIn* in,
                                                                      _EventParmsOut* out) {
    return g_pDVRCore->PluginEvent(in, out);
}
