// Hostile and broken plugins against a real core: files that are no
// loadable library, missing entry points, floods, threads that ignore
// Close, bogus releases, and many readers at once. Whatever they do, the
// core does not crash, does not hang at stop, frees every payload copy once
// and unmaps every library that no thread still runs in.
#include "reltest.h"
#include "threads/threadcount.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace reltest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// As hostile/hostile.h fills its payloads.
constexpr uint32_t kLength = 9000, kSpan = 500;
std::string Payload(uint32_t seq) {
    std::string bytes(kLength + seq % kSpan, '\0');
    std::memcpy(bytes.data(), &seq, sizeof seq);
    for (uint32_t i = sizeof seq; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(seq * 7u + i);
    return bytes;
}

class Hostile : public ::testing::Test {
protected:
    Hostile() {
        Watch({{kLength, kSpan}});
        vdztest::WriteFile(dir.path() / "hostile.txt", "");
    }
    ~Hostile() override { Unwatch(); }

    // The lines a plugin file wrote to hostile.txt, without its name.
    std::vector<std::string> Said(const std::string& file) const {
        std::vector<std::string> said;
        for (const std::string& line : dir.Lines("hostile.txt"))
            if (line.compare(0, file.size() + 1, file + " ") == 0)
                said.push_back(line.substr(file.size() + 1));
        return said;
    }
    bool Says(const std::string& file, const std::string& what) const {
        const auto said = Said(file);
        return std::find(said.begin(), said.end(), what) != said.end();
    }
    void ExpectAllFreedOnce() {
        const WatchCounts w = Watched(0);
        EXPECT_EQ(w.frees, w.allocs);
        EXPECT_EQ(w.live, 0);
        EXPECT_EQ(w.doubleFrees, 0);
    }

    CPluginDir dir;
    CLogCapture log;
};

// Each broken file is reported and skipped; a good plugin beside them loads,
// runs and is unloaded, and nothing of the broken files stays mapped.
TEST_F(Hostile, FilesThatAreNoLoadableLibrary) {
    const fs::path plugins = dir.path() / "plugins";
    vdztest::WriteFile(plugins / "text.so", "#!/bin/sh\necho not a library\n");
    vdztest::WriteFile(plugins / "empty.so", "");
    const std::string elf = vdztest::ReadFile(vdztest::FixtureDir() / "hx_plain.so");
    vdztest::WriteFile(plugins / "header.so", elf.substr(0, 64));
    vdztest::WriteFile(plugins / "cut.so", elf.substr(0, vdztest::LoadedEnd(elf) - 16));
    std::vector<std::string> broken = {"cut.so", "empty.so", "header.so", "text.so", "undef.so"};
    dir.Install("hx_undefined", "undef.so");
    const fs::path foreign = vdztest::FixtureDir() / "hx_foreign.so";
    if (fs::exists(foreign)) {
        fs::copy_file(foreign, plugins / "foreign.so");
        broken.insert(broken.begin() + 2, "foreign.so");
    }
    dir.Install("hx_plain", "zgood.so");

    CStartedCore core(dir.ExeName());
    EXPECT_EQ(core->m_FailedPlugins, broken);
    ASSERT_EQ(core->m_Plugins.size(), 1u);
    EXPECT_EQ(core->m_Plugins[0].fileName, "zgood.so");
    for (const std::string& file : broken) {
        EXPECT_FALSE(MappedInProcess(plugins / file)) << file;
        // Reported by the core's own check or by the dynamic loader.
        EXPECT_THAT(log.Texts(wxLOG_Error), Contains(::testing::HasSubstr(file))) << file;
    }
    EXPECT_LT(core.Stop(), 10.0);
    EXPECT_THAT(Said("zgood.so"), ElementsAre("Load", "Close", "Unload", "seen=0", "seen empty=0",
                                              "disorder=0", "fini"));
    if (!fs::exists(foreign))
        GTEST_SKIP() << "no library for another architecture was built";
}

// Load alone, asking for every thread and every event: nothing is called
// through the entries it lacks. Without Load, the library is closed at once.
TEST_F(Hostile, MissingEntryPoints) {
    const fs::path onlyLoad = dir.Install("hx_onlyload", "onlyload.so");
    const fs::path noLoad = dir.Install("hx_noload", "noload.so");
    dir.Install("hx_plain", "plain.so");
    CStartedCore core(dir.ExeName());
    ASSERT_EQ(core->m_Plugins.size(), 2u);
    EXPECT_FALSE(MappedInProcess(noLoad));
    EXPECT_TRUE(core->m_FailedPlugins.empty());
    const uint32_t plain = core->m_Plugins[1].loadOut.id;
    const std::string bytes = Payload(0);
    for (uint32_t classes : {EVT_SUB3, EVT_BROADCAST | EVT_LOG, EVT_FORCED, EVT_VIDEO})
        EXPECT_EQ(Post(Event(plain, classes, 0, bytes.data(), kLength)), EVR_OK);
    EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, bytes.data(), kLength, 7)), EVR_OK); // a request
    EXPECT_TRUE(vdztest::WaitUntil([] { return Watched(0).frees == 4; }));
    EXPECT_LT(core.Stop(), 10.0);
    EXPECT_THAT(Said("onlyload.so"), ElementsAre("Load", "fini"));
    EXPECT_THAT(Said("noload.so"), ElementsAre("fini"));
    EXPECT_FALSE(MappedInProcess(onlyLoad));
    ExpectAllFreedOnce();
}

// Thousands of posts from Load wait for the dispatcher and then all arrive,
// in order and intact.
TEST_F(Hostile, LoadThatPostsThousandsOfEvents) {
    dir.Install("hx_flood", "flood.so");
    CStartedCore core(dir.ExeName());
    EXPECT_TRUE(
        vdztest::WaitUntil([] { return Watched(0).frees == 5000; }, std::chrono::seconds(60)));
    EXPECT_LT(core.Stop(), 10.0);
    EXPECT_THAT(Said("flood.so"), ElementsAre("Load", "flood accepted=5000", "Close", "Unload",
                                              "seen=5000", "seen empty=0", "disorder=0", "fini"));
    EXPECT_EQ(Watched(0).allocs, 5000);
    ExpectAllFreedOnce();
}

// A worker, an asynchronous reader and a request thread that ignore Close:
// the stop still ends after a bounded wait, logs it, and leaves the library
// mapped under them. Released later, they post once more; the core frees
// that post when it goes.
TEST_F(Hostile, ThreadsThatDoNotReturnAtClose) {
    const fs::path stuck = dir.Install("hx_stuck", "stuck.so");
    {
        CStartedCore core(dir.ExeName());
        EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, nullptr, 0, 5)), EVR_OK);
        ASSERT_TRUE(vdztest::WaitUntil([&] {
            return Says("stuck.so", "worker stuck") && Says("stuck.so", "reader stuck") &&
                   Says("stuck.so", "request stuck");
        }));
        // The core forgets the plugin at stop; its count of the threads it
        // started there tells when they are gone.
        ASSERT_EQ(core->m_Plugins.size(), 1u);
        const std::shared_ptr<CThreadCount> threads = core->m_Plugins[0].threads;
        EXPECT_EQ(threads->Count(), 3);
        const double seconds = core.Stop();
        EXPECT_LT(seconds, 30.0);
        EXPECT_GT(seconds, 1.0) << "the host gave the threads no time";
        EXPECT_THAT(log.Texts(wxLOG_Warning),
                    ElementsAre("plugin stuck.so still runs threads after Unload; its library "
                                "stays loaded"));
        EXPECT_TRUE(Says("stuck.so", "Close"));
        EXPECT_TRUE(Says("stuck.so", "Unload"));
        EXPECT_TRUE(MappedInProcess(stuck));

        void* handle = dlopen(stuck.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr) << "the library was unmapped under its threads";
        auto release = reinterpret_cast<void (*)()>(dlsym(handle, "HxRelease"));
        ASSERT_NE(release, nullptr);
        release();
        EXPECT_TRUE(vdztest::WaitUntil([&] {
            return Says("stuck.so", "worker released") && Says("stuck.so", "reader released") &&
                   Says("stuck.so", "request released");
        }));
        // Before the core goes: the last thing they do is leave the count.
        EXPECT_TRUE(threads->WaitIdle(30000));
        dlclose(handle);
        EXPECT_EQ(Watched(0).allocs, 3) << "one late post from each thread";
    }
    ExpectAllFreedOnce();
}

// Three plugins whose threads ignore Close hold the stop for one bounded
// wait together, not one each (5 s each: 15 s before); each is named, and
// the plugin after them is still unloaded and unmapped.
TEST_F(Hostile, SeveralStuckPluginsShareOneWait) {
    const std::vector<std::string> names = {"stuck1.so", "stuck2.so", "stuck3.so"};
    std::vector<fs::path> files;
    for (const std::string& name : names)
        files.push_back(dir.Install("hx_stuck", name));
    const fs::path plain = dir.Install("hx_plain", "zplain.so");
    {
        CStartedCore core(dir.ExeName());
        ASSERT_TRUE(vdztest::WaitUntil([&] {
            for (const std::string& name : names)
                if (!Says(name, "worker stuck") || !Says(name, "reader stuck"))
                    return false;
            return true;
        }));
        std::vector<std::shared_ptr<CThreadCount>> threads;
        for (const PLUGININFO& plugin : core->m_Plugins)
            threads.push_back(plugin.threads);
        const double seconds = core.Stop();
        EXPECT_GT(seconds, 1.0) << "the host gave the threads no time";
        EXPECT_LT(seconds, 10.0) << "more than one wait";
        std::vector<std::string> warnings;
        for (const std::string& name : names)
            warnings.push_back("plugin " + name +
                               " still runs threads after Unload; its library stays loaded");
        // Closed in watchdog order, which ties leave as they fall.
        EXPECT_THAT(log.Texts(wxLOG_Warning), ::testing::UnorderedElementsAreArray(warnings));
        EXPECT_THAT(Said("zplain.so"), ElementsAre("Load", "Close", "Unload", "seen=0",
                                                   "seen empty=0", "disorder=0", "fini"));
        EXPECT_FALSE(MappedInProcess(plain));
        for (const fs::path& file : files) {
            EXPECT_TRUE(MappedInProcess(file)) << file;
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(handle, nullptr) << file;
            auto release = reinterpret_cast<void (*)()>(dlsym(handle, "HxRelease"));
            ASSERT_NE(release, nullptr);
            release();
            dlclose(handle);
        }
        // Before the core goes: the last thing they do is leave the count.
        for (const auto& count : threads)
            EXPECT_TRUE(count->WaitIdle(30000));
    }
    ExpectAllFreedOnce();
}

// Releases of pointers the core never gave out, and of a kept payload by
// holders that hold nothing, change nothing; the payload is freed once, at
// the holder's own release, and a second release of it does nothing.
TEST_F(Hostile, BogusReleases) {
    dir.Install("hx_badrelease", "bad.so");
    CStartedCore core(dir.ExeName());
    ASSERT_TRUE(vdztest::WaitUntil([&] { return Says("bad.so", "releases done"); }));
    EXPECT_LT(core.Stop(), 10.0);
    EXPECT_THAT(Said("bad.so"),
                ElementsAre("Load", "release stack 0", "release heap 0", "release odd 0",
                            "release null 0", "release stack-as-nobody 0",
                            "release kept-as-stranger 0", "release kept-as-nobody 0",
                            "release kept-as-core 0", "kept intact", "release kept 0",
                            "release kept-again 0", "releases done", "Close", "Unload", "seen=1",
                            "seen empty=0", "disorder=0", "fini"));
    EXPECT_EQ(Watched(0).allocs, 1);
    ExpectAllFreedOnce();
    EXPECT_EQ(core->m_References.Size(), 0u);
}

// A receiver keeps each payload and gives it back while still inside its
// Write, so that only the core's own reference keeps it alive for a slow
// later receiver. A plugin strips that reference, by releasing under the
// core's holder ID, or by having the core's ID itself (its own reference
// for the call goes, and the core's with it). The later receiver still
// sees every payload intact, and each is freed once.
struct KeeperCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> plugins; // fixture, file
};
void PrintTo(const KeeperCase& c, std::ostream* os) { *os << c.name; }
class HostileKeepers : public Hostile, public ::testing::WithParamInterface<KeeperCase> {};

TEST_P(HostileKeepers, EarlyReleaseDoesNotFreeUnderALaterReceiver) {
    for (const auto& [fixture, file] : GetParam().plugins)
        dir.Install(fixture, file);
    CStartedCore core(dir.ExeName());
    constexpr long kEvents = 30;
    for (uint32_t seq = 0; seq < static_cast<uint32_t>(kEvents); ++seq) {
        const std::string bytes = Payload(seq);
        EXPECT_EQ(Post(Event(0x4242, EVT_SUB3, 0, bytes.data(),
                             static_cast<uint32_t>(bytes.size()))),
                  EVR_OK);
    }
    EXPECT_TRUE(
        vdztest::WaitUntil([&] { return Watched(0).frees >= kEvents; }, std::chrono::seconds(30)));
    EXPECT_LT(core.Stop(), 10.0);
    EXPECT_TRUE(Says("z-slow.so", "seen=30"));
    EXPECT_TRUE(Says("z-slow.so", "disorder=0"));
    EXPECT_EQ(Watched(0).allocs, kEvents);
    ExpectAllFreedOnce();
}

INSTANTIATE_TEST_SUITE_P(Releases, HostileKeepers,
                         ::testing::Values(KeeperCase{"ForgedCoreHolder",
                                                      {{"hx_forger", "b-keeper.so"},
                                                       {"hx_slow", "z-slow.so"}}},
                                           KeeperCase{"PluginWithTheCoresId",
                                                      {{"hx_coreid", "a-core.so"},
                                                       {"hx_keeper", "b-keeper.so"},
                                                       {"hx_slow", "z-slow.so"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Read thread floods replies with and without payload: each payload reply
// waits for the one before, so at most three copies are ever alive (the one
// in flight, the next one waiting, and for a moment one more as a retired
// payload wakes its reader just before it is freed), and all arrive in
// order.
TEST_F(Hostile, ReplyFloodFromAReadThread) {
    dir.Install("hx_replyflood", "flood.so");
    CStartedCore core(dir.ExeName());
    EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, nullptr, 0, 9)), EVR_OK);
    ASSERT_TRUE(vdztest::WaitUntil([&] { return Says("flood.so", "replies accepted=4000"); },
                                   std::chrono::seconds(120)));
    EXPECT_TRUE(vdztest::WaitUntil([] { return Watched(0).frees == 2000; }));
    EXPECT_LT(core.Stop(), 10.0);
    EXPECT_TRUE(Says("flood.so", "seen=2000"));
    EXPECT_TRUE(Says("flood.so", "seen empty=2000"));
    EXPECT_TRUE(Says("flood.so", "disorder=0"));
    EXPECT_LE(Watched(0).peakLive, 3);
    ExpectAllFreedOnce();
}

// One request reaches sixteen readers: each gets its own intact copy on a
// thread of its own, and each one's replies arrive.
TEST_F(Hostile, RequestToSixteenReaders) {
    std::vector<std::string> files;
    for (int i = 0; i < 16; ++i) {
        files.push_back("reader" + std::to_string(100 + i) + ".so");
        dir.Install("hx_reader", files.back());
    }
    CStartedCore core(dir.ExeName());
    ASSERT_EQ(core->m_Plugins.size(), 16u);
    const std::string bytes = Payload(0);
    EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, bytes.data(), kLength, 3)), EVR_OK);
    EXPECT_TRUE(vdztest::WaitUntil([] { return Watched(0).frees == 16 + 16 * 3; },
                                   std::chrono::seconds(60)));
    EXPECT_LT(core.Stop(), 10.0);
    for (const std::string& file : files) {
        EXPECT_TRUE(Says(file, "request intact")) << file;
        EXPECT_TRUE(Says(file, "replies accepted=3")) << file;
        EXPECT_TRUE(Says(file, "seen=3")) << file;
        EXPECT_TRUE(Says(file, "disorder=0")) << file;
        EXPECT_FALSE(MappedInProcess(dir.path() / "plugins" / file)) << file;
    }
    EXPECT_EQ(Watched(0).allocs, 16 + 16 * 3);
    ExpectAllFreedOnce();
}

// A core stopped and started again serves requests as before; an empty
// request buffer reaches each reader as a private buffer of its own, and a
// length without a buffer as none.
TEST_F(Hostile, RestartedCoreServesEmptyRequests) {
    dir.Install("hx_reader", "reader1.so");
    dir.Install("hx_reader", "reader2.so");
    dvrcore core(dir.ExeName());
    core.Start();
    core.Stop();
    core.Start();
    const char poster = 'x';
    EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, &poster, 0, 3)), EVR_OK);
    const bool served = vdztest::WaitUntil([&] {
        return Says("reader1.so", "replies accepted=3") && Says("reader2.so", "replies accepted=3");
    });
    EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, nullptr, 5, 4)), EVR_OK);
    const bool servedAgain =
        served && vdztest::WaitUntil([&] {
            const auto said = Said("reader1.so");
            return std::count(said.begin(), said.end(), "replies accepted=3") == 2;
        });
    core.Stop();
    ASSERT_TRUE(served) << "no request thread after the restart";
    EXPECT_TRUE(servedAgain);
    char posterText[32];
    std::snprintf(posterText, sizeof posterText, "%p", static_cast<const void*>(&poster));
    for (const char* file : {"reader1.so", "reader2.so"}) {
        std::vector<std::string> empty;
        for (const std::string& line : Said(file))
            if (line.rfind("request empty ", 0) == 0)
                empty.push_back(line.substr(14));
        ASSERT_EQ(empty.size(), 2u) << file;
        EXPECT_NE(empty[0], "(nil)") << file << ": no buffer for an empty payload";
        EXPECT_NE(empty[0], posterText) << file << ": the poster's own buffer";
        EXPECT_EQ(empty[1], "(nil)") << file << ": a buffer for a length without data";
    }
    ExpectAllFreedOnce();
}

// A burst of requests at many readers, every request thread alive at once:
// on a 32-bit device their stacks must fit the address space together.
// Every thread starts, every reply reaches its reader.
TEST_F(Hostile, BurstOfRequestsAtManyReaders) {
#if defined(__SANITIZE_THREAD__)
    // Hundreds of detached threads freeing a plugin's thread-local storage
    // at exit: the C library's own teardown, which ThreadSanitizer cannot
    // follow. The other builds, the 32-bit one first, run it.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    constexpr int kReaders = 40, kRequests = 16; // hx_burst waits for 16
    std::vector<std::string> files;
    for (int i = 0; i < kReaders; ++i) {
        files.push_back("burst" + std::to_string(100 + i) + ".so");
        dir.Install("hx_burst", files.back());
    }
    CStartedCore core(dir.ExeName());
    ASSERT_EQ(core->m_Plugins.size(), size_t{kReaders});
    for (int r = 0; r < kRequests; ++r)
        EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, nullptr, 0, 100 + r)), EVR_OK);
    EXPECT_TRUE(vdztest::WaitUntil([] { return Watched(0).frees == kReaders * kRequests; },
                                   std::chrono::seconds(90)))
        << Watched(0).frees << " replies delivered and freed";
    EXPECT_LT(core.Stop(), 30.0);
    const std::string all = std::to_string(kRequests);
    for (const std::string& file : files) {
        EXPECT_TRUE(Says(file, "arrived=" + all)) << file;
        EXPECT_TRUE(Says(file, "replies=" + all)) << file;
        EXPECT_TRUE(Says(file, "seen=" + all)) << file;
    }
    ExpectAllFreedOnce();
}

} // namespace
