// Plugin opening and the inventory document. STUB: replaced by the host work.
#include "host/dvrcore.h"
bool dvrcore::InitPlugins() { return true; }
