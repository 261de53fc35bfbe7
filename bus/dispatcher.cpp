// Event dispatch. STUB: replaced by the bus work.
#include "bus/dispatcher.h"
#include "host/dvrcore.h"
#include <cstdlib>

bool dvrcore::InitEventHandler() { return true; }
bool dvrcore::CleanupEventHandler() { return true; }
void dvrcore::ProcessEvents() {}
void dvrcore::RetirePayload(char* payload) { std::free(payload); }
