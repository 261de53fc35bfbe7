// The dispatcher against real plugins when things go wrong: a dispatcher or
// scheduler thread the system refuses, and a plugin whose Write does not
// return, named by the watchdog while the core runs (on the core's clock,
// which the test sets) and left behind by a stop that still ends, closes and
// unloads the others and frees what stayed queued behind the call.
#include "reltest.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace reltest;
using ::testing::ElementsAre;

namespace {

constexpr uint32_t kLength = 9000, kSpan = 500; // hostile/hostile.h's payloads

// The core's clock in ms, set by the test, or racing a second ahead at every
// reading; and the thread starts, one kind of which can be refused.
struct CDispatchOs : COsServices {
    int64_t NowMs() override {
        ++reads;
        return racing ? ms += 1000 : ms.load();
    }
    bool MayStartThread(ThreadRole role) override { return role != refused; }
    std::atomic<int64_t> ms{1000000};
    std::atomic<int> reads{0};
    std::atomic<bool> racing{false};
    std::atomic<ThreadRole> refused{ThreadRole::kPlugin};
};

std::vector<std::string> Said(const CPluginDir& dir, const std::string& file) {
    std::vector<std::string> said;
    for (const std::string& line : dir.Lines("hostile.txt"))
        if (line.compare(0, file.size() + 1, file + " ") == 0)
            said.push_back(line.substr(file.size() + 1));
    return said;
}

// Without a dispatcher what was posted stays queued, the stop waits for no
// thread and frees it all once; without a scheduler the bus still runs.
TEST(Dispatch, AThreadTheSystemRefusesIsLoggedAndStartAndStopStillBehave) {
    struct Case {
        ThreadRole role;
        const char* error;
        const char* seen;
    };
    const Case cases[] = {
        {ThreadRole::kDispatcher,
         "event dispatcher thread did not start; events stay queued until the stop", "seen=0"},
        {ThreadRole::kScheduler,
         "scheduler thread did not start; the core runs without housekeeping", "seen=5000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        CDispatchOs os;
        os.refused = c.role;
        CPluginDir dir;
        CLogCapture log;
        vdztest::WriteFile(dir.path() / "hostile.txt", "");
        dir.Install("hx_flood", "flood.so");
        Watch({{kLength, kSpan}});
        {
            dvrcore core(dir.ExeName());
            core.SetOsServices(&os);
            EXPECT_TRUE(core.Start());
            EXPECT_THAT(log.Texts(wxLOG_Error, "thread"), ElementsAre(c.error));
            if (c.role == ThreadRole::kDispatcher)
                EXPECT_EQ(core.m_pEventHandler, nullptr);
            else
                EXPECT_EQ(core.m_pScheduler, nullptr);
            core.Stop();
            EXPECT_EQ(core.m_pEventHandler, nullptr);
            EXPECT_EQ(core.m_pTrigger.load(), nullptr);
        }
        EXPECT_THAT(Said(dir, "flood.so"),
                    ElementsAre("Load", "flood accepted=5000", "Close", "Unload", c.seen,
                                "seen empty=0", "disorder=0", "fini"));
        const WatchCounts w = Watched(0);
        EXPECT_EQ(w.allocs, 5000);
        EXPECT_EQ(w.frees, 5000);
        EXPECT_EQ(w.doubleFrees, 0);
        Unwatch();
    }
}

// A core whose first plugin's Write does not return from its own first
// event until released, with a slow-call threshold of 1 s in core.xml.
class DispatchWatch : public ::testing::Test {
protected:
    DispatchWatch() {
        vdztest::WriteFile(dir.path() / "hostile.txt", "");
        vdztest::WriteFile(dir.path() / "core.xml",
                           "<Rook><Memory Throttling=\"0\"/><Plugins SlowCallMs=\"1000\"/></Rook>");
        hang = dir.Install("hx_hang", "hang.so");
        other = dir.Install("hx_plain", "other.so");
        // The plugin's own event, held by the call; and what the test posts
        // behind it.
        Watch({{kLength, kSpan}, {7000, 10}});
        core.SetOsServices(&os);
        core.Start();
    }
    ~DispatchWatch() override {
        os.racing = true; // a call still stuck holds this stop briefly
        core.Stop();
        Unwatch();
    }
    void SetUp() override {
        ASSERT_TRUE(vdztest::WaitUntil([&] { return Said(dir, "hang.so").size() == 2; }));
        ASSERT_EQ(core.m_Plugins.size(), 2u);
        ASSERT_EQ(core.m_Plugins[0].fileName, "hang.so");
        name = "plugin hang.so ID " +
               wxString::Format("0x%08lX", static_cast<unsigned long>(core.m_Plugins[0].loadOut.id))
                   .ToStdString();
        Passes(2);
    }
    // Waits until the scheduler has run n more passes.
    void Passes(int n) {
        const int start = os.reads.load();
        ASSERT_TRUE(vdztest::WaitUntil([&] { return os.reads.load() >= start + n; }));
    }
    std::vector<std::string> Warnings(const std::string& part) {
        return log.Texts(wxLOG_Warning, part);
    }
    // Has the call last 1.5 s, then 3 s: a warning at the threshold, another
    // once its length has doubled.
    void ExpectTwoWarnings() {
        os.ms += 999;
        Passes(2);
        EXPECT_TRUE(Warnings("plugin").empty());
        os.ms += 501;
        ASSERT_TRUE(vdztest::WaitUntil([&] { return !Warnings("has been in").empty(); }));
        os.ms += 1500;
        ASSERT_TRUE(vdztest::WaitUntil([&] { return Warnings("has been in").size() == 2; }));
        EXPECT_THAT(Warnings("has been in"), ElementsAre(name + " has been in Write for 1.5 s",
                                                         name + " has been in Write for 3.0 s"));
    }

    CDispatchOs os; // outlives the core
    CPluginDir dir;
    CLogCapture log;
    fs::path hang, other;
    dvrcore core{dir.ExeName()};
    std::string name;
};

TEST_F(DispatchWatch, ACallThatReturnsLateIsNamedUntilItReturns) {
    ExpectTwoWarnings();
    void* handle = dlopen(hang.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto release = reinterpret_cast<void (*)()>(dlsym(handle, "HxRelease"));
    ASSERT_NE(release, nullptr);
    release();
    dlclose(handle);
    ASSERT_TRUE(vdztest::WaitUntil([&] { return !Warnings("returned").empty(); }));
    EXPECT_THAT(Warnings("returned"), ElementsAre(name + " returned from Write after 3.0 s"));
    core.Stop();
    EXPECT_TRUE(Warnings("did not return").empty());
    EXPECT_TRUE(Warnings("undelivered").empty());
    EXPECT_THAT(Said(dir, "hang.so"),
                ElementsAre("Load", "write hangs", "write returned", "Close", "Unload", "seen=1",
                            "seen empty=0", "disorder=0", "fini"));
    EXPECT_FALSE(MappedInProcess(hang));
    EXPECT_EQ(Watched(0).allocs, 1);
    EXPECT_EQ(Watched(0).frees, 1);
}

TEST_F(DispatchWatch, ACallThatDoesNotReturnIsLeftBehindAtStop) {
    for (uint32_t length = 7000; length < 7003; ++length) {
        const std::string text(length, 'q');
        ASSERT_EQ(Post(Event(0x999, EVT_LOG, 0, text.data(), length)), EVR_OK);
    }
    ExpectTwoWarnings();
    size_t queued = 0;
    {
        CMutexLock lock(core.m_QueueMutex);
        queued = core.m_Events.size();
    }
    EXPECT_GE(queued, 3u);
    os.racing = true; // the stop's wait runs out at once
    core.Stop();
    EXPECT_THAT(Warnings("did not return"),
                ElementsAre(name + " did not return from Write within 5000 ms of the stop; it is "
                                   "neither closed nor unloaded, and its library stays loaded"));
    EXPECT_THAT(Warnings("undelivered"), ElementsAre("stop: " + std::to_string(queued) +
                                                     " queued events were freed undelivered"));
    EXPECT_TRUE(Warnings("still runs threads").empty());
    EXPECT_THAT(Said(dir, "hang.so"), ElementsAre("Load", "write hangs"));
    EXPECT_THAT(Said(dir, "other.so"), ElementsAre("Load", "Close", "Unload", "seen=0",
                                                   "seen empty=0", "disorder=0", "fini"));
    EXPECT_TRUE(MappedInProcess(hang));
    EXPECT_FALSE(MappedInProcess(other));
    EXPECT_EQ(Watched(1).allocs, 3);
    EXPECT_EQ(Watched(1).frees, 3);
    // The payload in the call stays with it.
    EXPECT_EQ(Watched(0).allocs, 1);
    EXPECT_EQ(Watched(0).live, 1);
    EXPECT_EQ(Watched(0).doubleFrees, 0);
}

} // namespace
