// Core broadcasts and log events. STUB: replaced by the bus work.
#include "host/dvrcore.h"
#include <tinyxml.h>

void dvrcore::BroadcastXML(const TiXmlDocument&, unsigned long) {}
int dvrcore::Log(const wxString&) { return 0; }
