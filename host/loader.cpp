// Plugin discovery and loading. STUB: replaced by the host work.
#include "host/dvrcore.h"
bool dvrcore::LoadPlugins() { return false; }
