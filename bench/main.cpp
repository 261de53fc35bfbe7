// vdz_bench: our bus beside ZeroMQ inproc PUB/SUB (copying and zero-copy),
// a mutex+condvar queue with shared-pointer fan-out, and the machine's
// floors, on the same workloads in one run. Prints Markdown tables; every
// peer figure carries the factor by which ours is better (>1) or worse.
// Usage: vdz_bench [--quick] [--reps N] [--cpus LIST] [--row NAME]...; main
// thread drives everything.
#include "floors.h"
#include "runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <wx/log.h>

namespace {

// The one run state of the process, handed out by VdzBenchShared to this program's code and to
// plugins loaded into it.
bench::CRunShared g_Shared;

// Defaults of a full run; --quick replaces every one of them. saturate, paced, mixOurs and
// mixPeers are seconds per measured run, and requests is the number of requests in a measured
// reply run.
struct COptions {
    bool quick = false;
    int reps = 5;
    double saturate = 0.25, paced = 1.0, mixOurs = 60, mixPeers = 12;
    int requests = 20;
};

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    // The first matching line is enough, since the file repeats it per CPU. The offset of 2 skips
    // the colon and the space after it; a system whose file has no such line yields a question
    // mark.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "?";
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    // The first three fields are the averages over 1, 5 and 15 minutes. If the file cannot be
    // read, they stay empty and just the two spaces come back.
    return a + " " + b + " " + c;
}

// "value (factor)": factor > 1 when ours is better.
std::string Cell(double value, double ours, bool higherBetter, bool isOurs, const char* fmt) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    // Our own cell carries no factor, nor does one where either figure is zero or negative, as a
    // ratio would then mean nothing or divide by zero.
    if (isOurs || value <= 0 || ours <= 0)
        return text;
    // The ratio is turned round for figures where lower is better, so above 1 favours ours in both
    // cases. Ours at 300 events/s against 200 gives 1.50, and ours at 10 µs against 25 µs gives
    // 2.50.
    const double factor = higherBetter ? ours / value : value / ours;
    char both[96];
    std::snprintf(both, sizeof both, "%s (%.2f)", text, factor);
    return both;
}

void Header(const char* first) {
    std::printf(
        "\n| %s | system | events/s | GB/s | p50 µs | p99 µs | p99.9 µs | max µs | CPU µs/ev "
        "(usr+sys) | vol. cs/ev | allocs/ev | peak RSS MiB |\n",
        first);
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

void Row(const std::string& first, const std::string& name, const bench::CResult& r,
         const bench::CResult& ours, bool isOurs) {
    // Context switches and allocations are totals of the run, so they are divided by its events
    // before systems that handled different numbers of them are compared.
    const double cs = r.voluntary / r.events, csOurs = ours.voluntary / ours.events;
    const double al = r.allocations / r.events, alOurs = ours.allocations / ours.events;
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", first.c_str(),
                name.c_str(),
                Cell(r.EventsPerSecond(), ours.EventsPerSecond(), true, isOurs, "%.0f").c_str(),
                Cell(r.GBPerSecond(), ours.GBPerSecond(), true, isOurs, "%.2f").c_str(),
                Cell(r.p50, ours.p50, false, isOurs, "%.1f").c_str(),
                Cell(r.p99, ours.p99, false, isOurs, "%.1f").c_str(),
                Cell(r.p999, ours.p999, false, isOurs, "%.1f").c_str(),
                Cell(r.max, ours.max, false, isOurs, "%.0f").c_str(),
                Cell(r.CpuUsPerEvent(), ours.CpuUsPerEvent(), false, isOurs, "%.2f").c_str(),
                Cell(cs, csOurs, false, isOurs, "%.3f").c_str(),
                Cell(al, alOurs, false, isOurs, "%.2f").c_str(),
                Cell(r.peakMiB, ours.peakMiB, false, isOurs, "%.0f").c_str());
    // Flushing after each row shows progress through a pipe or file while the next, possibly long,
    // measurement runs.
    std::fflush(stdout);
}

using CFactory = std::function<std::unique_ptr<bench::CSystem>()>;

// Set by --system (--ours: our bus): only the system of this name runs, as
// the first (the mix then runs it as long as ours), for profiles; the tables
// show it alone.
std::string g_OnlySystem;

// The order is a contract: Systems builds its factories in the same order, and main reads result 0
// as ours, 1 as zmq copy and 3 as mutex+condvar. The names are also the exact words --system
// accepts.
const char* const kSystemNames[] = {"vuDezova", "zmq copy", "zmq zero-copy", "mutex+condvar"};

std::vector<CFactory> Systems() {
    // Factories rather than finished systems, so that each repetition can build a new one and
    // nothing carries over inside the object.
    std::vector<CFactory> all = {[] { return bench::MakeOurBus(VDZ_BENCH_PLUGIN_DIR); },
                                 [] { return bench::MakeZmq(false); },
                                 [] { return bench::MakeZmq(true); },
                                 [] { return bench::MakeBaseline(); }};
    // An empty g_OnlySystem matches no name and leaves all four. With a match the list has one
    // entry, at index 0, and the goals that compare systems are skipped because they need four
    // results.
    for (size_t i = 0; i < all.size(); ++i)
        if (g_OnlySystem == kSystemNames[i])
            return {all[i]};
    return all;
}

// One row: every system on the same workload, A/B. Each repetition opens
// every system afresh, in an order that rotates with the repetition, gives
// it the same short warm-up and then measures it, so drift of a shared
// machine falls on all systems alike. results[system]: medians.
std::vector<bench::CResult> RunRow(const bench::CWorkload& work, int reps,
                                   std::function<double(int)> seconds, double warmup,
                                   std::vector<std::string>& names, int requests = 0) {
    const std::vector<CFactory> systems = Systems();
    std::vector<std::vector<bench::CResult>> runs(systems.size());
    names.assign(systems.size(), "");
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t k = 0; k < systems.size(); ++k) {
            // Starts one system later each repetition: with four systems, repetition 0 runs 0, 1,
            // 2, 3 and repetition 1 runs 1, 2, 3, 0. Results are filed under index, not k, so
            // columns keep their meaning whatever the order.
            const size_t index = (k + static_cast<size_t>(rep)) % systems.size();
            auto system = systems[index]();
            names[index] = system->Name();
            bench::OpenSystem(*system, work);
            // The warm-up's result is dropped. A workload counted in requests warms up with a
            // single request, others with the warmup time alone.
            bench::Run(*system, work, warmup, requests > 0 ? 1 : 0);
            // The duration is asked for per system index, which lets the mix give ours a longer
            // run than its peers.
            runs[index].push_back(
                bench::Run(*system, work, seconds(static_cast<int>(index)), requests));
            bench::CloseSystem(*system);
        }
    }
    std::vector<bench::CResult> results;
    // There is one median per system over its repetitions. reps must be at least 1 so that no list
    // is empty; the option parser refuses lower values.
    for (const auto& r : runs)
        results.push_back(bench::Median(r));
    return results;
}

// CPUs of a list like "2-5,8"; empty on a malformed list.
bool ParseCpus(const std::string& list, cpu_set_t& set) {
    CPU_ZERO(&set);
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string part = list.substr(at, end - at);
        char* rest = nullptr;
        // For "2-5,8" the first part parses as 2 and leaves rest at the dash, after which the
        // second number gives 5. The part "8" has no dash, so last stays equal to first.
        const long first = std::strtol(part.c_str(), &rest, 10);
        long last = first;
        if (*rest == '-')
            last = std::strtol(rest + 1, &rest, 10);
        // Refuses empty parts, leftover text such as the second dash in "2-5-7", negative or
        // descending ranges, and numbers beyond what the set can hold. CPUs of earlier parts may
        // already be set then, so the set is of use only when true is returned.
        if (part.empty() || *rest != 0 || first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (long c = first; c <= last; ++c)
            CPU_SET(static_cast<int>(c), &set);
        // Steps over the comma. After the last part this lands beyond the end of the list, which
        // ends the loop; a trailing comma is therefore accepted.
        at = end + 1;
    }
    // An empty list never enters the loop and fails here, because no CPU was set.
    return CPU_COUNT(&set) > 0;
}

std::string Bytes(uint32_t n) {
    // The shifts drop any remainder, so 65536 prints as 64 KiB but 1536 would print as 1 KiB. The
    // payload sizes used here divide evenly.
    if (n >= (1u << 20))
        return std::to_string(n >> 20) + " MiB";
    if (n >= 1024)
        return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

std::string SaturationRow(int producers, int consumers, uint32_t bytes) {
    // Builds the name --row is compared with, so its form must stay in step with the usage text.
    // Removing the space turns 1, 16 and 256 bytes into 1x16-256B.
    std::string b = Bytes(bytes);
    b.erase(std::remove(b.begin(), b.end(), ' '), b.end());
    return std::to_string(producers) + "x" + std::to_string(consumers) + "-" + b;
}

void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--quick] [--reps N] [--cpus LIST] [--row NAME]... [--ours]\n"
                 "          [--system NAME]\n"
                 "  --cpus LIST  pin every thread to these CPUs (e.g. 2-5,8)\n"
                 "  --row NAME   run only this row (repeatable): PxC-SIZE such as 1x16-256B,\n"
                 "               4x1-0B, 1x4-64KiB, 1x1-1MiB; floors; paced; reply; mix\n"
                 "  --ours       run our bus alone (for profiling; no comparisons)\n"
                 "  --system NAME  run this system alone, as long as ours (for profiling):\n"
                 "               vuDezova, zmq copy, zmq zero-copy, mutex+condvar\n",
                 argv0);
}

// Cache-line round trips between every pair of the CPUs this process may
// run on (the first six): what a line written on one thread and read on
// another costs, which differs by pair on a virtual machine.
void PrintLineTransfers() {
    // The mask already reflects --cpus, so the pairs measured are ones the systems can run on. If
    // it cannot be read, this part of the report is left out.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 6; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    std::vector<double> trips;
    std::string pairs;
    // Each unordered pair is measured once, since a round trip covers both directions. Six CPUs
    // give 15 pairs.
    for (size_t i = 0; i < cpus.size(); ++i)
        for (size_t j = i + 1; j < cpus.size(); ++j) {
            trips.push_back(bench::LineRoundTripNs(cpus[i], cpus[j], 100000));
            char text[48];
            std::snprintf(text, sizeof text, "%s%d-%d %.0f", pairs.empty() ? "" : ", ", cpus[i],
                          cpus[j], trips.back());
            pairs += text;
        }
    // With a single CPU there is no pair, and the report also skips the shared-line figures below.
    if (trips.empty())
        return;
    std::vector<double> sorted = trips;
    std::sort(sorted.begin(), sorted.end());
    std::printf("\nCache line round trip between two CPUs, ns: min %.0f, median %.0f, max %.0f "
                "(%s)\n",
                sorted.front(), sorted[sorted.size() / 2], sorted.back(), pairs.c_str());
    // The three measurements run as arguments of this call, in an order the language leaves open.
    // Each joins its threads before returning, so they do not overlap.
    std::printf("\nOne line written by every thread, ns per write (all threads together): 1 "
                "thread %.1f, 2 threads %.1f, 4 threads %.1f\n",
                bench::SharedLineWriteNs(1, 0.2), bench::SharedLineWriteNs(2, 0.2),
                bench::SharedLineWriteNs(4, 0.2));
}

// The median of reps measurements.
template <class Measure> double MedianOf(int reps, Measure&& measure) {
    std::vector<double> v;
    for (int i = 0; i < reps; ++i)
        v.push_back(measure());
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper of the two middle values: 5 measurements use the
    // third smallest, 4 also use the third. reps must be at least 1.
    return v[v.size() / 2];
}

// Small records from 1 and 4 producers to one thread: the ceiling of a
// hand-over that orders posts across producers against one that does not.
void PrintHandOverFloors(int reps, double seconds) {
    std::printf("\n| producers | records handed to one thread through one shared stack "
                "(ordered across producers), M/s | through a ring per producer (unordered), "
                "M/s |\n|---|---|---|\n");
    for (int n : {1, 4}) {
        double both[2];
        for (int k = 0; k < 2; ++k) {
            // k = 0 measures the ordered stack and k = 1 the rings, matching the column order of
            // the heading.
            both[k] = MedianOf(reps, [&] {
                return bench::HandOverEventsPerSecond(n, k == 0, seconds / 2);
            });
        }
        std::printf("| %d | %.2f | %.2f |\n", n, both[0] / 1e6, both[1] / 1e6);
    }
}

// One thread calling N receivers in turn with nothing else: the floor of a
// design with one dispatcher, through plugin calls and inline.
void PrintDispatchFloors(int reps, double seconds) {
    std::printf("\n| receivers | one thread calling the plugins' Write, ns/event (per "
                "receiver) | inline shared-pointer fan-out, ns/event (per receiver) |\n"
                "|---|---|---|\n");
    for (int n : {1, 4, 16}) {
        double both[2];
        for (int k = 0; k < 2; ++k) {
            // k = 0 goes through the plugins and k = 1 inline. A failed plugin load comes back as
            // -1 and would show up as a negative figure.
            both[k] = MedianOf(reps, [&] {
                return bench::DispatchFloorNs(n, k == 0, VDZ_BENCH_PLUGIN_DIR, seconds / 2);
            });
        }
        // The measured time covers one event to all n receivers, so the value in brackets divides
        // by n: 800 ns for 16 receivers is 50.0 each.
        std::printf("| %d | %.0f (%.1f) | %.0f (%.1f) |\n", n, both[0], both[0] / n, both[1],
                    both[1] / n);
    }
}

} // namespace

// C linkage keeps the name unmangled and default visibility keeps it exportable, so that code
// loaded at run time can reach the same state as the main program.
extern "C" __attribute__((visibility("default"))) bench::CRunShared* VdzBenchShared() {
    return &g_Shared;
}

int main(int argc, char** argv) {
    COptions o;
    std::set<std::string> rows;
    std::string cpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            // Options take effect in the order given: --quick followed by --reps 3 runs three
            // repetitions, while the reverse order ends with one.
            o.quick = true;
            o.reps = 1;
            o.saturate = 0.1;
            o.paced = 0.3;
            o.mixOurs = 5;
            o.mixPeers = 2;
            o.requests = 5;
        } else if (arg == "--reps" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            o.reps = std::atoi(argv[++i]);
        } else if (arg == "--row" && i + 1 < argc) {
            // Names are collected unchecked, so a row that does not exist selects nothing instead
            // of stopping the program.
            rows.insert(argv[++i]);
        } else if (arg == "--ours") {
            g_OnlySystem = kSystemNames[0];
        } else if (arg == "--system" && i + 1 < argc &&
                   std::find(std::begin(kSystemNames), std::end(kSystemNames),
                             std::string(argv[i + 1])) != std::end(kSystemNames)) {
            // Reached only for a known name. An unknown one fails the condition and ends in the
            // usage text with exit code 2.
            g_OnlySystem = argv[++i];
        } else if (arg == "--cpus" && i + 1 < argc) {
            cpus = argv[++i];
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    if (!cpus.empty()) {
        // Every thread the systems start inherits the main thread's mask.
        cpu_set_t set;
        // This must come before any thread is started, because a running thread would keep its old
        // mask.
        if (!ParseCpus(cpus, set) || sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "cannot pin to CPUs %s\n", cpus.c_str());
            return 2;
        }
    }
    // Without --row everything is wanted; otherwise just the names given. It decides both what is
    // measured and which goals are printed.
    auto wanted = [&](const std::string& row) { return rows.empty() || rows.count(row) != 0; };
    wxLogNull quiet; // the core's own log lines are not part of the figures
    const uint64_t started = bench::NowNs();
    const double warmup = o.quick ? 0.02 : 0.05;
    std::printf("# vdz_bench%s\n\nMachine: %u CPUs (nproc %ld), %s; load average at start %s; "
                "pinned to CPUs %s. Systems alternated row by row (A/B), each opened afresh "
                "with the same warm-up; medians of %d repetition(s). In a peer's cell, (f) is "
                "the factor by which ours is better (f > 1) or worse (f < 1).\n",
                o.quick ? " --quick" : "", std::thread::hardware_concurrency(),
                sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(), LoadAverage().c_str(),
                cpus.empty() ? "none" : cpus.c_str(), o.reps);

    // Floors.
    const double floorSeconds = o.quick ? 0.2 : 0.5;
    // Stays 0 unless the floors are run, and the 1 MiB goal is then left out rather than compared
    // with nothing.
    double memcpy1M = 0;
    if (wanted("floors")) {
        std::printf(
            "\n## Floors of this machine\n\n| payload | cold memcpy GB/s | cold memcpy ns | "
            "warm memcpy GB/s | warm memcpy ns | malloc+free across threads ns |\n"
            "|---|---|---|---|---|---|\n");
        for (uint32_t bytes : {256u, 64u << 10, 1u << 20}) {
            std::vector<double> rates, warm, pairs;
            for (int i = 0; i < o.reps; ++i) {
                rates.push_back(bench::ColdMemcpyBytesPerSecond(bytes, floorSeconds));
                warm.push_back(bench::WarmMemcpyBytesPerSecond(bytes, floorSeconds / 2));
                pairs.push_back(bench::CrossThreadMallocFreeNs(bytes, floorSeconds));
            }
            // The three lists are sorted separately, so the medians in one table row may come from
            // different repetitions.
            for (auto* v : {&rates, &warm, &pairs})
                std::sort(v->begin(), v->end());
            const double rate = rates[rates.size() / 2], hot = warm[warm.size() / 2];
            if (bytes == (1u << 20))
                memcpy1M = rate;
            // Nanoseconds per copy follow from the rate: 1 MiB at 10 GB/s takes 1048576 / 1e10 s,
            // about 104858 ns.
            std::printf("| %s | %.2f | %.0f | %.2f | %.0f | %.0f |\n", Bytes(bytes).c_str(),
                        rate / 1e9, bytes / rate * 1e9, hot / 1e9, bytes / hot * 1e9,
                        pairs[pairs.size() / 2]);
        }
        PrintLineTransfers();
        PrintHandOverFloors(o.reps, floorSeconds);
        PrintDispatchFloors(o.reps, floorSeconds);
    }
    // The wake is measured under the paced row because that row's goals are multiples of it.
    double wake50 = 0, wake99 = 0;
    if (wanted("paced")) {
        std::vector<double> w50, w99, w999, wmax;
        for (int i = 0; i < o.reps; ++i) {
            // Each wake is preceded by a pause of 100 µs, so 10000 of them take at least one
            // second per repetition and 2000 at least 0.2 s.
            const CHistogram h = bench::CondvarWake(o.quick ? 2000 : 10000);
            w50.push_back(h.Quantile(0.5) / 1e3);
            w99.push_back(h.Quantile(0.99) / 1e3);
            w999.push_back(h.Quantile(0.999) / 1e3);
            wmax.push_back(h.Max() / 1e3);
        }
        for (auto* v : {&w50, &w99, &w999, &wmax})
            std::sort(v->begin(), v->end());
        wake50 = w50[w50.size() / 2];
        wake99 = w99[w99.size() / 2];
        std::printf(
            "\nCondition-variable wake (sleeping waiter, 10 kHz): p50 %.1f µs, p99 %.1f µs, "
            "p99.9 %.1f µs, max %.0f µs\n",
            wake50, wake99, w999[w999.size() / 2], wmax[wmax.size() / 2]);
    }

    std::vector<std::string> names;
    // Worst factors of ours against the baseline and ZeroMQ copy over the
    // saturation rows run, for the goals.
    double worstBase = 1e9, worstZmq = 1e9;
    std::string worstBaseRow, worstZmqRow;
    double ours1M = 0;
    bool header = false;
    for (int producers : {1, 4}) {
        for (int consumers : {1, 4, 16}) {
            bool table = false;
            for (uint32_t bytes : {0u, 256u, 64u << 10, 1u << 20}) {
                const std::string name = SaturationRow(producers, consumers, bytes);
                if (!wanted(name))
                    continue;
                bench::CWorkload w;
                w.producers = producers;
                w.consumers = consumers;
                w.bytes = bytes;
                // Large payloads get a smaller window to bound memory: 64 events of 1 MiB and 1024
                // of 64 KiB both come to 64 MiB per producer.
                w.window = bytes >= (1u << 20) ? 64 : 1024;
                auto results = RunRow(
                    w, o.reps, [&](int) { return o.saturate; }, warmup, names);
                // The section title waits for the first measured row, so a run without saturation
                // rows prints none. The flag later tells the goals that there is something to
                // judge.
                if (!header) {
                    std::printf(
                        "\n## Saturation (each producer keeps at most a window of events in "
                        "flight)\n");
                    header = true;
                }
                if (!table) {
                    Header("producers×consumers, payload");
                    table = true;
                }
                const std::string first = std::to_string(producers) + "×" +
                                          std::to_string(consumers) + ", " + Bytes(bytes);
                // The first system is the reference for the others. When one system runs alone it
                // is compared with itself and marked as ours, so its cells show no factors.
                for (size_t s = 0; s < names.size(); ++s)
                    Row(first, names[s], results[s], results[0], s == 0);
                const double ours = results[0].EventsPerSecond();
                // Index 3 is mutex+condvar, present only when all four systems ran. The lowest
                // ratio is kept, along with the row it came from.
                if (results.size() == 4 && ours / results[3].EventsPerSecond() < worstBase) {
                    worstBase = ours / results[3].EventsPerSecond();
                    worstBaseRow = first;
                }
                if (results.size() == 4 && ours / results[1].EventsPerSecond() < worstZmq) {
                    worstZmq = ours / results[1].EventsPerSecond();
                    worstZmqRow = first;
                }
                // Kept in bytes per second, the unit of memcpy1M, so that the goals can divide one
                // by the other.
                if (producers == 1 && consumers == 1 && bytes == (1u << 20))
                    ours1M = results[0].GBPerSecond() * 1e9;
            }
        }
    }

    // Paced latency.
    bench::CResult pacedOurs;
    if (wanted("paced")) {
        bench::CWorkload paced;
        paced.kind = bench::EKind::Paced;
        paced.bytes = 256;
        // The same rate as the condition-variable wake measured above, so the two latencies can be
        // set against each other.
        paced.rate = 10000;
        std::printf("\n## Paced: 1 producer at 10,000 events/s, 1 consumer, 256 B\n");
        auto results = RunRow(
            paced, o.reps, [&](int) { return o.paced; }, warmup, names);
        Header("workload");
        for (size_t s = 0; s < names.size(); ++s)
            Row("paced 10k/s", names[s], results[s], results[0], s == 0);
        pacedOurs = results[0];
    }

    // Request with paced replies.
    std::vector<bench::CResult> replyResults;
    if (wanted("reply")) {
        bench::CWorkload reply;
        reply.kind = bench::EKind::Reply;
        reply.consumers = 3;
        std::printf("\n## A request answered by 100 paced replies of 64 KiB, 3 consumers (%d "
                    "requests)\n",
                    o.requests);
        // The zero duration goes with a request count: the length of this workload is given in
        // requests, not seconds.
        replyResults = RunRow(
            reply, o.reps, [&](int) { return 0.0; }, warmup, names, o.requests);
        Header("workload");
        for (size_t s = 0; s < names.size(); ++s)
            Row("100 replies", names[s], replyResults[s], replyResults[0], s == 0);
        std::printf("\nTime per request (100 replies): ");
        for (size_t s = 0; s < names.size(); ++s)
            std::printf("%s %.2f ms%s", names[s].c_str(), replyResults[s].requestMs,
                        s + 1 < names.size() ? ", " : "\n");
    }

    // Appliance mix: one long run each (ours for the memory trend).
    std::vector<bench::CResult> mixResults;
    if (wanted("mix")) {
        bench::CWorkload mix;
        mix.kind = bench::EKind::Mix;
        mix.producers = 5;
        mix.consumers = 3;
        std::printf(
            "\n## Appliance mix: 4 cameras at 30 fps + 1 kHz status, 3 consumers (one keeps "
            "each payload 5 ms); ours %.0f s, peers %.0f s\n",
            o.mixOurs, o.mixPeers);
        // A single repetition is used because the runs are long, so there is no median to smooth a
        // disturbance. System 0 gets the longer time, which also applies to a system chosen with
        // --system.
        mixResults = RunRow(
            mix, 1, [&](int system) { return system == 0 ? o.mixOurs : o.mixPeers; }, warmup,
            names);
        Header("workload");
        for (size_t s = 0; s < names.size(); ++s)
            Row("mix", names[s], mixResults[s], mixResults[0], s == 0);
        std::printf("\n| system | %% of one core | RSS after warm-up MiB | RSS at end MiB |\n"
                    "|---|---|---|---|\n");
        for (size_t s = 0; s < names.size(); ++s)
            std::printf("| %s | %.2f | %.1f | %.1f |\n", names[s].c_str(),
                        mixResults[s].CorePercent(), mixResults[s].rssFirstMiB,
                        mixResults[s].rssLastMiB);
    }

    std::printf("\n## Goals\n\n");
    auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
    // A run of one system has no peers to judge against, and without a saturation row the worst
    // factors would still hold their starting value.
    if (header && g_OnlySystem.empty())
        std::printf("- saturation, worst row against mutex+condvar: %s %.2f× (≥ 1): %s; against "
                    "zmq copy: %s %.2f× (≥ 1): %s\n",
                    worstBaseRow.c_str(), worstBase, verdict(worstBase >= 1), worstZmqRow.c_str(),
                    worstZmq, verdict(worstZmq >= 1));
    if (replyResults.size() == 4) {
        // Times are divided peer by ours, so larger is better for ours: 40 ms against 20 ms gives
        // 2.00 and just meets the first goal.
        const double zmq = replyResults[1].requestMs / replyResults[0].requestMs;
        const double base = replyResults[3].requestMs / replyResults[0].requestMs;
        std::printf("- 100 replies: %.2f× zmq copy (≥ 2): %s; %.2f× mutex+condvar (≥ 1): %s\n", zmq,
                    verdict(zmq >= 2), base, verdict(base >= 1));
    }
    // Depends on the same row as the wake measurement, so wake50 and wake99 have been filled in by
    // now. A median wake of 50 µs, for example, allows a paced median of up to 65 µs.
    if (wanted("paced"))
        std::printf(
            "- paced 10k/s: p50 %.1f µs vs wake %.1f µs = %.2f× (≤ 1.3): %s; p99 %.1f µs vs "
            "%.1f µs = %.2f× (≤ 2): %s\n",
            pacedOurs.p50, wake50, pacedOurs.p50 / wake50, verdict(pacedOurs.p50 <= 1.3 * wake50),
            pacedOurs.p99, wake99, pacedOurs.p99 / wake99, verdict(pacedOurs.p99 <= 2 * wake99));
    if (ours1M > 0 && memcpy1M > 0)
        std::printf("- 1 MiB, 1×1: %.2f GB/s vs cold memcpy %.2f GB/s = %.0f %%\n", ours1M / 1e9,
                    memcpy1M / 1e9, ours1M / memcpy1M * 100);
    if (mixResults.size() == 4) {
        const bench::CResult& ours = mixResults[0];
        // Growth since the end of the warm-up, which leaves out memory taken while starting. It is
        // negative if the process shrank, and that meets the goal too.
        const double growth = ours.rssLastMiB - ours.rssFirstMiB;
        std::printf("- mix: %.2f %% of one core vs mutex+condvar %.2f %% (≤): %s; RSS %+.1f MiB "
                    "after warm-up over %.0f s (< 1): %s\n",
                    ours.CorePercent(), mixResults[3].CorePercent(),
                    verdict(ours.CorePercent() <= mixResults[3].CorePercent()), growth, o.mixOurs,
                    verdict(growth < 1.0));
    }
    std::printf("\nLoad average at end %s; wall time %.0f s.\n", LoadAverage().c_str(),
                (bench::NowNs() - started) / 1e9);
    // Unmet goals do not change the exit code; they appear in the printed text alone.
    return 0;
}
