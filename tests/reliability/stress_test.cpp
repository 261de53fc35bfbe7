// Eight real plugins load the bus from their worker threads, their request
// threads and the dispatcher at once, and the core is stopped in the middle
// of it. Afterwards every payload copy has been freed exactly once, every
// accepted post was delivered or freed by the stop, no thread is left in a
// plugin and every library is unmapped, and resident memory is back.
//
// VDZ_STRESS_SECONDS sets how long the load runs (default: the build's).
#include "reltest.h"
#include "stress_plugin.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <malloc.h>
#include <map>
#include <sstream>
#include <thread>

#ifndef VDZ_STRESS_DEFAULT_SECONDS
#define VDZ_STRESS_DEFAULT_SECONDS 10
#endif

using namespace reltest;

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(VDZ_STRESS_EMULATED)
// One allocator arena, set before any thread starts: what glibc keeps for
// the arenas of idle threads would otherwise hide what the bus itself keeps.
const int g_OneArena = mallopt(M_ARENA_MAX, 1);
#endif

constexpr int kPlugins = 8;
enum { kPosts, kReplies, kRequests };

double StressSeconds() {
    if (const char* text = std::getenv("VDZ_STRESS_SECONDS")) {
        const double seconds = std::atof(text);
        if (seconds > 0)
            return seconds;
    }
    return VDZ_STRESS_DEFAULT_SECONDS;
}

// One plugin's counters, from its line in stress.txt.
using Counters = std::map<std::string, long>;

std::map<std::string, Counters> ReadCounters(const CPluginDir& dir) {
    std::map<std::string, Counters> plugins;
    for (const std::string& line : dir.Lines("stress.txt")) {
        std::istringstream in(line);
        std::string name, field;
        in >> name;
        while (in >> field) {
            const auto eq = field.find('=');
            plugins[name][field.substr(0, eq)] = std::atol(field.c_str() + eq + 1);
        }
    }
    return plugins;
}

struct RunFigures {
    double seconds = 0, stopSeconds = 0;
    Counters total;
    WatchCounts posts, replies, requests;
};

// Starts a core over eight stress plugins, lets them run, stops it under
// load and checks what is left; returns the figures.
RunFigures RunLoad(double seconds) {
    RunFigures figures;
    CPluginDir dir;
    std::vector<fs::path> files;
    for (int i = 0; i < kPlugins; ++i)
        files.push_back(dir.Install("rel_stress", "stress" + std::to_string(i) + ".so"));
    Watch({{STRESS_POST_MIN, STRESS_SPAN},
           {STRESS_REPLY_MIN, STRESS_SPAN},
           {STRESS_REQUEST_MIN, STRESS_SPAN}});
    CLogCapture log;
    {
        dvrcore core(dir.ExeName());
        core.Start();
        EXPECT_EQ(core.m_Plugins.size(), static_cast<size_t>(kPlugins));
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        figures.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // Stop while every worker still posts.
        EXPECT_GT(Watched(kPosts).live + Watched(kReplies).live, 0) << "no load at the stop";
        MarkFrees(true);
        const auto stopBegin = std::chrono::steady_clock::now();
        core.Stop();
        figures.stopSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopBegin).count();
        MarkFrees(false);
        EXPECT_EQ(core.m_References.Size(), 0u) << "a reference outlived the stop";
    }
    figures.posts = Watched(kPosts);
    figures.replies = Watched(kReplies);
    figures.requests = Watched(kRequests);
    Unwatch();

    const auto plugins = ReadCounters(dir);
    EXPECT_EQ(plugins.size(), static_cast<size_t>(kPlugins)) << "every library unmapped";
    for (const auto& [name, c] : plugins) {
        for (const auto& [counter, value] : c)
            figures.total[counter] += value;
        EXPECT_EQ(c.at("damaged"), 0) << name;
        EXPECT_EQ(c.at("unexpected"), 0) << name;
        EXPECT_EQ(c.at("keptLeft"), 0) << name;
        EXPECT_EQ(c.at("kept"), c.at("releases")) << name;
        EXPECT_EQ(c.at("threadsIn"), c.at("threadsOut")) << name << ": a thread still in Read";
        EXPECT_LE(c.at("seenOwnPayload"), c.at("acceptedPayload")) << name;
        EXPECT_LE(c.at("seenOwnEmpty"), c.at("acceptedEmpty")) << name;
        EXPECT_GT(c.at("acceptedPayload"), 0) << name;
        EXPECT_GT(c.at("reads"), 0) << name;
    }
    const Counters& t = figures.total;
    // Every copy made, freed once; none freed twice.
    for (const WatchCounts* w : {&figures.posts, &figures.replies, &figures.requests}) {
        EXPECT_EQ(w->frees, w->allocs);
        EXPECT_EQ(w->live, 0);
        EXPECT_EQ(w->doubleFrees, 0);
    }
    // One copy per accepted payload post or live frame (refused frames are
    // refused before the copy); one per reply tried, a refused one freed at
    // once; one per Read thread of a request with payload.
    EXPECT_EQ(figures.posts.allocs, t.at("acceptedPayload") - t.at("repliesPayload"));
    EXPECT_EQ(figures.replies.allocs, t.at("repliesPayload") + t.at("refusedPayload"));
    // A request thread that cannot be started (a 32-bit address space holds
    // a few hundred thread stacks) frees its copy unread; none is lost.
    EXPECT_GE(figures.requests.allocs, t.at("readsPayload"));
    // What was accepted and not delivered was freed by the stop, on its
    // thread; nothing delivered was freed there.
    EXPECT_EQ(figures.posts.freesMarked + figures.replies.freesMarked,
              t.at("acceptedPayload") - t.at("seenOwnPayload"));

    // No thread left in any plugin: each library really unmapped.
    for (const fs::path& file : files)
        EXPECT_FALSE(MappedInProcess(file)) << file;
    EXPECT_TRUE(log.Texts(wxLOG_Warning, "still runs threads").empty());
    return figures;
}

TEST(Stress, EightPluginsEveryKindOfEventStopUnderLoad) {
    const double seconds = StressSeconds();
    // A short first run settles the allocator's arenas and the thread stack
    // cache, so the second one shows what the bus itself keeps.
    RunLoad(std::min(1.0, seconds));
    vdztest::WaitUntil([] { return ThreadsInProcess() == 1; }, std::chrono::seconds(10));
    malloc_trim(0);
    const int threadsBefore = ThreadsInProcess();
    const size_t residentBefore = ResidentBytes();

    const RunFigures f = RunLoad(seconds);

    EXPECT_TRUE(vdztest::WaitUntil([&] { return ThreadsInProcess() <= threadsBefore; },
                                   std::chrono::seconds(10)))
        << ThreadsInProcess() << " threads, " << threadsBefore << " before";
    malloc_trim(0);
    const size_t residentAfter = ResidentBytes();
    const Counters& t = f.total;
    const long events = t.at("acceptedPayload") + t.at("acceptedEmpty") + t.at("releases") +
                        t.at("requests") + t.at("blocks") + t.at("liveRefused") +
                        t.at("repliesRefused");
    std::cout << "stress: " << f.seconds << " s of load, stop took " << f.stopSeconds << " s\n"
              << "  events posted " << events << " (" << static_cast<long>(events / f.seconds)
              << "/s): accepted with payload " << t.at("acceptedPayload") << ", without "
              << t.at("acceptedEmpty") << ", live accepted " << t.at("liveAccepted")
              << ", live refused " << t.at("liveRefused") << ", releases " << t.at("releases")
              << ", requests " << t.at("requests") << ", blocks " << t.at("blocks")
              << ", replies accepted " << t.at("replies") << ", refused " << t.at("repliesRefused")
              << "\n"
              << "  deliveries " << t.at("deliveries") << ", Read calls " << t.at("reads")
              << ", payloads kept " << t.at("kept") << "\n"
              << "  payload copies made/freed: posts " << f.posts.allocs << "/" << f.posts.frees
              << ", replies " << f.replies.allocs << "/" << f.replies.frees << ", request copies "
              << f.requests.allocs << "/" << f.requests.frees << " (of threads not started "
              << f.requests.allocs - t.at("readsPayload") << "); freed undelivered at stop "
              << f.posts.freesMarked + f.replies.freesMarked << "\n"
              << "  resident before " << residentBefore / 1024 << " KiB, after "
              << residentAfter / 1024 << " KiB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VDZ_STRESS_EMULATED)
    // The sanitizers' quarantine and shadow memory hold on to freed memory;
    // under an emulator the figure is the emulator's own.
#else
    ASSERT_EQ(g_OneArena, 1);
    EXPECT_LE(residentAfter, residentBefore + residentBefore / 20 + (2u << 20))
        << "resident memory did not come back";
#endif
}

} // namespace
