// The watchdog on the dispatcher's plugin calls: each scheduler pass looks
// at the dispatcher's call watch (bus/callwatch.h) and logs a call that
// stays the same for longer than the core's threshold, naming the plugin,
// the entry point and how long it has been inside; again each time that
// time doubles, and once more when it returns. Scheduler thread only.
#pragma once

#include <cstdint>

class CHousekeeping;

namespace ox {

// One scheduler pass, at nowMs of the core's clock.
void WatchDispatcherCalls(CHousekeeping& core, int64_t nowMs);

} // namespace ox
