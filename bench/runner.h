// One measured run of a workload on an opened system, and the figures it
// gives; medians over repetitions. Main thread.
#pragma once

#include "system.h"

#include <vector>

namespace bench {

struct CResult {
    double events = 0, seconds = 0, payloadBytes = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0; // microseconds
    double user = 0, sys = 0;                   // seconds
    double voluntary = 0, allocations = 0;
    double peakMiB = 0;
    double rssFirstMiB = 0, rssLastMiB = 0; // mix: after warm-up, at the end
    double requestMs = 0;                   // reply: per request

    double EventsPerSecond() const { return events / seconds; }
    double GBPerSecond() const { return payloadBytes / seconds / 1e9; }
    double CpuUsPerEvent() const { return (user + sys) * 1e6 / events; }
    double CorePercent() const { return (user + sys) / seconds * 100; }
};

// Brings the system up for the workload's thread counts.
void OpenSystem(CSystem& system, const CWorkload& work);
// Runs for the given seconds (reply: requests times one request).
CResult Run(CSystem& system, const CWorkload& work, double seconds, int requests = 0);
// Ends the system's threads.
void CloseSystem(CSystem& system);
// The median of every figure over the repetitions.
CResult Median(const std::vector<CResult>& runs);

} // namespace bench
