// Plugin shutdown. STUB: replaced by the host work.
#include "host/dvrcore.h"
bool dvrcore::CleanupPlugins() { return true; }
bool dvrcore::UnloadPlugins() { return true; }
