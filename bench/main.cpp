// vdz_bench: our bus beside ZeroMQ inproc PUB/SUB (copying and zero-copy),
// a mutex+condvar queue with shared-pointer fan-out, and the machine's
// floors, on the same workloads in one run. Prints Markdown tables; every
// peer figure carries the factor by which ours is better (>1) or worse.
// Usage: vdz_bench [--quick]. Main thread drives everything.
#include "floors.h"
#include "runner.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <wx/log.h>

namespace {

bench::CRunShared g_Shared;

struct COptions {
    bool quick = false;
    int reps = 5;
    double saturate = 0.25, paced = 1.0, mixOurs = 60, mixPeers = 12;
    int requests = 20;
};

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "?";
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// "value (factor)": factor > 1 when ours is better.
std::string Cell(double value, double ours, bool higherBetter, bool isOurs, const char* fmt) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    if (isOurs || value <= 0 || ours <= 0)
        return text;
    const double factor = higherBetter ? ours / value : value / ours;
    char both[96];
    std::snprintf(both, sizeof both, "%s (%.2f)", text, factor);
    return both;
}

void Header(const char* first) {
    std::printf("\n| %s | system | events/s | GB/s | p50 µs | p99 µs | p99.9 µs | max µs | CPU µs/ev "
                "(usr+sys) | vol. cs/ev | allocs/ev | peak RSS MiB |\n",
                first);
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

void Row(const std::string& first, const std::string& name, const bench::CResult& r,
         const bench::CResult& ours, bool isOurs) {
    const double cs = r.voluntary / r.events, csOurs = ours.voluntary / ours.events;
    const double al = r.allocations / r.events, alOurs = ours.allocations / ours.events;
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", first.c_str(),
                name.c_str(), Cell(r.EventsPerSecond(), ours.EventsPerSecond(), true, isOurs, "%.0f").c_str(),
                Cell(r.GBPerSecond(), ours.GBPerSecond(), true, isOurs, "%.2f").c_str(),
                Cell(r.p50, ours.p50, false, isOurs, "%.1f").c_str(),
                Cell(r.p99, ours.p99, false, isOurs, "%.1f").c_str(),
                Cell(r.p999, ours.p999, false, isOurs, "%.1f").c_str(),
                Cell(r.max, ours.max, false, isOurs, "%.0f").c_str(),
                Cell(r.CpuUsPerEvent(), ours.CpuUsPerEvent(), false, isOurs, "%.2f").c_str(),
                Cell(cs, csOurs, false, isOurs, "%.3f").c_str(),
                Cell(al, alOurs, false, isOurs, "%.2f").c_str(),
                Cell(r.peakMiB, ours.peakMiB, false, isOurs, "%.0f").c_str());
    std::fflush(stdout);
}

using CFactory = std::function<std::unique_ptr<bench::CSystem>()>;

std::vector<CFactory> Systems() {
    return {[] { return bench::MakeOurBus(VDZ_BENCH_PLUGIN_DIR); },
            [] { return bench::MakeZmq(false); }, [] { return bench::MakeZmq(true); },
            [] { return bench::MakeBaseline(); }};
}

// Opens each system once for the workload's threads and runs every variant
// reps times; results[variant][system].
std::vector<std::vector<bench::CResult>> RunAll(const bench::CWorkload& base,
                                                const std::vector<bench::CWorkload>& variants,
                                                int reps, std::function<double(int)> seconds,
                                                std::vector<std::string>& names, int requests = 0) {
    std::vector<std::vector<bench::CResult>> results(variants.size());
    names.clear();
    int index = 0;
    for (const CFactory& make : Systems()) {
        auto system = make();
        names.push_back(system->Name());
        bench::OpenSystem(*system, base);
        for (size_t v = 0; v < variants.size(); ++v) {
            std::vector<bench::CResult> runs;
            for (int i = 0; i < reps; ++i)
                runs.push_back(bench::Run(*system, variants[v], seconds(index), requests));
            results[v].push_back(bench::Median(runs));
        }
        bench::CloseSystem(*system);
        ++index;
    }
    return results;
}

std::string Bytes(uint32_t n) {
    if (n >= (1u << 20))
        return std::to_string(n >> 20) + " MiB";
    if (n >= 1024)
        return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

} // namespace

extern "C" __attribute__((visibility("default"))) bench::CRunShared* VdzBenchShared() {
    return &g_Shared;
}

int main(int argc, char** argv) {
    COptions o;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick") {
            o.quick = true;
            o.reps = 1;
            o.saturate = 0.1;
            o.paced = 0.3;
            o.mixOurs = 5;
            o.mixPeers = 2;
            o.requests = 5;
        } else {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 2;
        }
    }
    wxLogNull quiet; // the core's own log lines are not part of the figures
    const uint64_t started = bench::NowNs();
    std::printf("# vdz_bench%s\n\nMachine: %u CPUs (nproc %ld), %s; load average at start %s. "
                "Medians of %d repetition(s). In a peer's cell, (f) is the factor by which ours "
                "is better (f > 1) or worse (f < 1).\n",
                o.quick ? " --quick" : "", std::thread::hardware_concurrency(),
                sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(), LoadAverage().c_str(), o.reps);

    // Floors.
    const double floorSeconds = o.quick ? 0.2 : 0.5;
    std::printf("\n## Floors of this machine\n\n| payload | cold memcpy GB/s | cold memcpy ns | "
                "malloc+free across threads ns |\n|---|---|---|---|\n");
    double memcpy1M = 0;
    for (uint32_t bytes : {256u, 64u << 10, 1u << 20}) {
        std::vector<double> rates, pairs;
        for (int i = 0; i < o.reps; ++i) {
            rates.push_back(bench::ColdMemcpyBytesPerSecond(bytes, floorSeconds));
            pairs.push_back(bench::CrossThreadMallocFreeNs(bytes, floorSeconds));
        }
        std::sort(rates.begin(), rates.end());
        std::sort(pairs.begin(), pairs.end());
        const double rate = rates[rates.size() / 2];
        if (bytes == (1u << 20))
            memcpy1M = rate;
        std::printf("| %s | %.2f | %.0f | %.0f |\n", Bytes(bytes).c_str(), rate / 1e9, bytes / rate * 1e9,
                    pairs[pairs.size() / 2]);
    }
    std::vector<double> w50, w99, w999, wmax;
    for (int i = 0; i < o.reps; ++i) {
        const CHistogram h = bench::CondvarWake(o.quick ? 2000 : 10000);
        w50.push_back(h.Quantile(0.5) / 1e3);
        w99.push_back(h.Quantile(0.99) / 1e3);
        w999.push_back(h.Quantile(0.999) / 1e3);
        wmax.push_back(h.Max() / 1e3);
    }
    for (auto* v : {&w50, &w99, &w999, &wmax})
        std::sort(v->begin(), v->end());
    const double wake50 = w50[w50.size() / 2], wake99 = w99[w99.size() / 2];
    std::printf("\nCondition-variable wake (sleeping waiter, 10 kHz): p50 %.1f µs, p99 %.1f µs, "
                "p99.9 %.1f µs, max %.0f µs\n",
                wake50, wake99, w999[w999.size() / 2], wmax[wmax.size() / 2]);

    std::vector<std::string> names;
    // Saturation.
    std::printf("\n## Saturation (each producer keeps at most a window of events in flight)\n");
    double ours14 = 0, zmq14 = 0, ours1M = 0;
    for (int producers : {1, 4}) {
        for (int consumers : {1, 4, 16}) {
            bench::CWorkload base;
            base.producers = producers;
            base.consumers = consumers;
            std::vector<bench::CWorkload> variants;
            for (uint32_t bytes : {0u, 256u, 64u << 10, 1u << 20}) {
                bench::CWorkload w = base;
                w.bytes = bytes;
                w.window = bytes >= (1u << 20) ? 64 : 1024;
                variants.push_back(w);
            }
            auto results = RunAll(base, variants, o.reps, [&](int) { return o.saturate; }, names);
            Header("producers×consumers, payload");
            for (size_t v = 0; v < variants.size(); ++v) {
                const std::string first = std::to_string(producers) + "×" + std::to_string(consumers) +
                                          ", " + Bytes(variants[v].bytes);
                for (size_t s = 0; s < names.size(); ++s)
                    Row(first, names[s], results[v][s], results[v][0], s == 0);
                if (producers == 1 && consumers == 4 && variants[v].bytes == 256) {
                    ours14 = results[v][0].EventsPerSecond();
                    zmq14 = results[v][1].EventsPerSecond();
                }
                if (producers == 1 && consumers == 1 && variants[v].bytes == (1u << 20))
                    ours1M = results[v][0].GBPerSecond() * 1e9;
            }
        }
    }

    // Paced latency.
    bench::CWorkload paced;
    paced.kind = bench::EKind::Paced;
    paced.bytes = 256;
    paced.rate = 10000;
    std::printf("\n## Paced: 1 producer at 10,000 events/s, 1 consumer, 256 B\n");
    auto pacedResults = RunAll(paced, {paced}, o.reps, [&](int) { return o.paced; }, names);
    Header("workload");
    for (size_t s = 0; s < names.size(); ++s)
        Row("paced 10k/s", names[s], pacedResults[0][s], pacedResults[0][0], s == 0);
    const bench::CResult& pacedOurs = pacedResults[0][0];

    // Request with paced replies.
    bench::CWorkload reply;
    reply.kind = bench::EKind::Reply;
    reply.consumers = 3;
    std::printf("\n## A request answered by 100 paced replies of 64 KiB, 3 consumers (%d requests)\n",
                o.requests);
    auto replyResults = RunAll(reply, {reply}, o.reps, [&](int) { return 0.0; }, names, o.requests);
    Header("workload");
    for (size_t s = 0; s < names.size(); ++s)
        Row("100 replies", names[s], replyResults[0][s], replyResults[0][0], s == 0);
    std::printf("\nTime per request (100 replies): ");
    for (size_t s = 0; s < names.size(); ++s)
        std::printf("%s %.2f ms%s", names[s].c_str(), replyResults[0][s].requestMs,
                    s + 1 < names.size() ? ", " : "\n");

    // Appliance mix: one long run each (ours for the memory trend).
    bench::CWorkload mix;
    mix.kind = bench::EKind::Mix;
    mix.producers = 5;
    mix.consumers = 3;
    std::printf("\n## Appliance mix: 4 cameras at 30 fps + 1 kHz status, 3 consumers (one keeps "
                "each payload 5 ms); ours %.0f s, peers %.0f s\n",
                o.mixOurs, o.mixPeers);
    auto mixResults = RunAll(mix, {mix}, 1, [&](int system) { return system == 0 ? o.mixOurs : o.mixPeers; },
                             names);
    Header("workload");
    for (size_t s = 0; s < names.size(); ++s)
        Row("mix", names[s], mixResults[0][s], mixResults[0][0], s == 0);
    std::printf("\n| system | %% of one core | RSS after warm-up MiB | RSS at end MiB |\n|---|---|---|---|\n");
    for (size_t s = 0; s < names.size(); ++s)
        std::printf("| %s | %.2f | %.1f | %.1f |\n", names[s].c_str(), mixResults[0][s].CorePercent(),
                    mixResults[0][s].rssFirstMiB, mixResults[0][s].rssLastMiB);
    const bench::CResult& mixOurs = mixResults[0][0];

    std::printf("\n## Targets\n\n");
    auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
    std::printf("- 1×4, 256 B: %.0f vs zmq copy %.0f events/s = %.2f× (target ≥ 2): %s\n", ours14, zmq14,
                ours14 / zmq14, verdict(ours14 >= 2 * zmq14));
    std::printf("- paced 10k/s: p50 %.1f µs vs wake %.1f µs = %.2f× (≤ 1.5): %s; p99 %.1f µs vs %.1f µs "
                "= %.2f× (≤ 3): %s\n",
                pacedOurs.p50, wake50, pacedOurs.p50 / wake50, verdict(pacedOurs.p50 <= 1.5 * wake50),
                pacedOurs.p99, wake99, pacedOurs.p99 / wake99, verdict(pacedOurs.p99 <= 3 * wake99));
    std::printf("- 1 MiB, 1×1: %.2f GB/s vs cold memcpy %.2f GB/s = %.0f %% (≥ 80 %%): %s\n", ours1M / 1e9,
                memcpy1M / 1e9, ours1M / memcpy1M * 100, verdict(ours1M >= 0.8 * memcpy1M));
    const double growth = mixOurs.rssLastMiB - mixOurs.rssFirstMiB;
    std::printf("- mix: %.2f %% of one core (< 5 %%): %s; RSS %+.1f MiB after warm-up over %.0f s: %s\n",
                mixOurs.CorePercent(), verdict(mixOurs.CorePercent() < 5), growth, o.mixOurs,
                verdict(growth < 1.0));
    std::printf("\nLoad average at end %s; wall time %.0f s.\n", LoadAverage().c_str(),
                (bench::NowNs() - started) / 1e9);
    return 0;
}
