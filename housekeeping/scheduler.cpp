// Scheduler. STUB: replaced by the housekeeping work.
#include "housekeeping/scheduler.h"
#include "host/dvrcore.h"
int dvrcore::InitScheduler() { return 1; }
int dvrcore::CleanupScheduler() { return 1; }
