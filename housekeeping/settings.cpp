// Settings document and memory throttling. STUB: replaced by the housekeeping work.
#include "host/dvrcore.h"
const char* documentName = "core.xml";
int dvrcore::Config() { return 1; }
void dvrcore::Config(bool) {}
void dvrcore::Alarm(long) {}
void dvrcore::Throttle(bool, long) {}
