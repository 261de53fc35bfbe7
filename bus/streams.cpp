// Live stream admission. STUB: replaced by the bus work.
#include "host/dvrcore.h"

int dvrcore::AdmitLiveFrame(uint32_t, uint8_t) { return EVR_OK; }
void dvrcore::RemoveStream(uint32_t) {}
