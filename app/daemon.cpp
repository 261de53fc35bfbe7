// The daemon run. STUB until the service-host work lands.
#include "app/app.h"

#include <wx/log.h>

int vuDezovaApp::RunDaemon() {
    wxLogError("the daemon run is not available yet; start with -d");
    return 1;
}
