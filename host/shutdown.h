// Plugin shutdown order; main thread, during Stop.
#pragma once

#include "host/plugininfo.h"

// Watchdog order: true when a's watchdog-services word (masks[5]) is greater
// than b's, compared unsigned.
bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b);
