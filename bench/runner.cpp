// Runs and measures one workload; main thread.
#include "runner.h"

#include "probe.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

// Tests the condition before the clock, so one that already holds succeeds whatever the limit.
// Between tests it sleeps 50 µs, which is also roughly how late a caller notices the change.
bool WaitFor(auto done, double seconds) {
    const uint64_t end = NowNs() + static_cast<uint64_t>(seconds * 1e9);
    while (!done()) {
        if (NowNs() > end)
            return false;
        SleepUntil(NowNs() + 50000);
    }
    return true;
}

void NewGeneration(CRunShared& s) {
    {
        // Raising the number under the mutex keeps a thread that checks it under the same lock
        // from missing the wake-up between its check and its wait.
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.generation;
    }
    s.cond.notify_all();
}

} // namespace

void OpenSystem(CSystem& system, const CWorkload& work) {
    CRunShared& s = *VdzBenchShared();
    // Reset before Open, whose threads report themselves ready while it runs. A timeout below is
    // only printed; the caller goes on.
    s.state = 0;
    s.producersReady = 0;
    s.work = work;
    system.Open(work);
    if (!WaitFor([&] { return s.producersReady.load() >= work.producers; }, 30))
        std::fprintf(stderr, "%s: producers did not start\n", system.Name().c_str());
}

void CloseSystem(CSystem& system) {
    CRunShared& s = *VdzBenchShared();
    // The state is set before the wake-up, so woken threads find the end and leave their loops.
    // Both precede Close, which may join those threads and would otherwise wait forever.
    s.state = 3;
    NewGeneration(s);
    system.Close();
    s.state = 0;
}

CResult Run(CSystem& system, const CWorkload& work, double seconds, int requests) {
    CRunShared& s = *VdzBenchShared();
    s.work = work;
    for (CConsumerSlot& slot : s.consumer) {
        slot.received = 0;
        slot.latency.Clear();
    }
    s.posted = 0;
    s.producersDone = 0;
    CResult r;
    ResetPeak();
    const CUsage u0 = Usage();
    const uint64_t a0 = Allocations();
    const uint64_t t0 = NowNs();
    s.state = 1;
    bool drained = true;
    if (work.kind == EKind::Reply) {
        for (int i = 0; i < requests; ++i) {
            NewGeneration(s);
            system.Request();
            // After one request fails to drain, the short circuit skips the wait for the later
            // ones, though they are still sent.
            drained = drained && WaitFor(
                                     [&] {
                                         // The done count is tested first, since received equals
                                         // posted while nothing has been posted yet. The third
                                         // request (i = 2) needs a count of at least 3.
                                         return s.producersDone.load() > i &&
                                                s.MinReceived() == s.posted.load();
                                     },
                                     30);
        }
    } else {
        NewGeneration(s);
        const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
        // Warm-up is a sixth of the run, at most 10 s: 30 s gives 5 s, 120 s gives 10 s.
        const uint64_t warm = t0 + static_cast<uint64_t>(std::min(10.0, seconds / 6) * 1e9);
        bool warmSeen = false;
        for (uint64_t now = NowNs(); now < end; now = NowNs()) {
            // Sleeps in 200 ms slices, the last cut at the end, so the first memory sample is
            // taken at the first wake-up past the warm-up.
            SleepUntil(std::min(end, now + 200000000));
            if (!warmSeen && NowNs() >= warm) {
                r.rssFirstMiB = static_cast<double>(ResidentKb()) / 1024;
                warmSeen = true;
            }
        }
        r.rssLastMiB = static_cast<double>(ResidentKb()) / 1024;
        s.state = 2;
        // Producers must finish first: until then posted can still grow, and a match with received
        // would prove nothing.
        drained = WaitFor([&] { return s.producersDone.load() >= work.producers; }, 30) &&
                  WaitFor([&] { return s.MinReceived() == s.posted.load(); }, 30);
    }
    // Taken after draining, so time and CPU cover delivery as well as posting.
    const uint64_t t1 = NowNs();
    const CUsage u1 = Usage();
    const uint64_t a1 = Allocations();
    s.state = 0;
    if (!drained)
        std::fprintf(stderr, "%s: run did not drain (%llu posted, %llu received)\n",
                     system.Name().c_str(), static_cast<unsigned long long>(s.posted.load()),
                     static_cast<unsigned long long>(s.MinReceived()));

    CHistogram latency;
    latency.Clear();
    double bytes = 0;
    for (int c = 0; c < work.consumers; ++c)
        latency.Merge(s.consumer[c].latency);
    // At least 1, so that per-event figures never divide by zero.
    r.events = static_cast<double>(std::max<uint64_t>(s.posted.load(), 1));
    r.seconds = static_cast<double>(t1 - t0) / 1e9;
    // Other kinds keep 0 payload bytes and so show no throughput.
    if (work.kind == EKind::Saturate || work.kind == EKind::Paced)
        bytes = r.events * work.bytes;
    else if (work.kind == EKind::Reply)
        bytes = r.events * work.replyBytes;
    r.payloadBytes = bytes;
    r.p50 = static_cast<double>(latency.Quantile(0.50)) / 1e3;
    r.p99 = static_cast<double>(latency.Quantile(0.99)) / 1e3;
    r.p999 = static_cast<double>(latency.Quantile(0.999)) / 1e3;
    r.max = static_cast<double>(latency.Max()) / 1e3;
    r.user = u1.user - u0.user;
    r.sys = u1.sys - u0.sys;
    r.voluntary = static_cast<double>(u1.voluntary - u0.voluntary);
    r.allocations = static_cast<double>(a1 - a0);
    // Covers this run only if ResetPeak succeeded; otherwise it may include an earlier, higher
    // peak.
    r.peakMiB = static_cast<double>(PeakResidentKb()) / 1024;
    if (requests > 0)
        r.requestMs = r.seconds * 1e3 / requests;
    return r;
}

// Each figure gets its own median, so the results may come from different runs. An even count
// takes the upper middle value: of four runs, index 2, the third smallest. No runs give 0.
CResult Median(const std::vector<CResult>& runs) {
    CResult m;
    auto med = [&](auto field) {
        std::vector<double> v;
        for (const CResult& r : runs)
            v.push_back(field(r));
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    // Rates are medians of rates; the run's length is normalised to 1 s.
    m.seconds = 1;
    // With seconds at 1, the per-second methods return these rates unchanged: 3,000,000 events in
    // 2 s are stored as 1,500,000.
    m.events = med([](const CResult& r) { return r.EventsPerSecond(); });
    m.payloadBytes = med([](const CResult& r) { return r.payloadBytes / r.seconds; });
    m.p50 = med([](const CResult& r) { return r.p50; });
    m.p99 = med([](const CResult& r) { return r.p99; });
    m.p999 = med([](const CResult& r) { return r.p999; });
    m.max = med([](const CResult& r) { return r.max; });
    m.user = med([](const CResult& r) { return r.user / r.seconds; });
    m.sys = med([](const CResult& r) { return r.sys / r.seconds; });
    m.voluntary = med([](const CResult& r) { return r.voluntary / r.seconds; });
    m.allocations = med([](const CResult& r) { return r.allocations / r.seconds; });
    m.peakMiB = med([](const CResult& r) { return r.peakMiB; });
    m.rssFirstMiB = med([](const CResult& r) { return r.rssFirstMiB; });
    m.rssLastMiB = med([](const CResult& r) { return r.rssLastMiB; });
    m.requestMs = med([](const CResult& r) { return r.requestMs; });
    return m;
}

} // namespace bench
