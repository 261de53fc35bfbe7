// Plugin shutdown: watchdog order, every Close before the first Unload, each
// library really unmapped right after its Unload, and libraries whose
// threads do not end left mapped.
#include "hosttest.h"

#include "host/shutdown.h"

#include <algorithm>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Only masks[5] is set, so two records made here differ in nothing else and the result of a
// comparison can come only from that word.
PLUGININFO WithWord(uint32_t word) {
    PLUGININFO plugin;
    plugin.loadOut.masks[5] = word;
    return plugin;
}

// A signed comparison would read 0x80000000 as negative and put it after 0x10, so the first two
// rows fail unless the words are compared unsigned. The equal pair has to give false: a comparator
// that puts equal elements before each other breaks the strict weak ordering that the standard
// sorts require.
TEST(WatchdogOrder, UnsignedDescendingStrict) {
    struct Case {
        uint32_t a, b;
        bool aFirst;
    } cases[] = {
        {0x80000000u, 0x10, true}, {0x10, 0x80000000u, false}, {0x10, 0, true},
        {0, 0x10, false},          {0x10, 0x10, false},        {0xFFFFFFFFu, 0x7FFFFFFFu, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compare_watchdogServices(WithWord(c.a), WithWord(c.b)), c.aFirst)
            << std::hex << c.a << " vs " << c.b;
}

// Keeps the order of the log and whole lines such as "a10.so Close", but only where the text after
// the first space is exactly one of the three calls. "w.so IOCTL 1 start" leaves "IOCTL 1 start"
// and is dropped.
std::vector<std::string> ShutdownCalls(const CHostDir& dir) {
    std::vector<std::string> calls;
    for (const std::string& line : dir.Calls()) {
        const std::string call = line.substr(line.find(' ') + 1);
        if (call == "Close" || call == "Unload" || call == "fini")
            calls.push_back(line);
    }
    return calls;
}

// Load order a10, b0, ctop, front (0x60000, first in the list); words 0x10,
// 0, 0x80000000, 0.
class Shutdown : public ::testing::Test {
protected:
    // front.so is installed last yet expected first, so the assertion fixes the list before any
    // shutdown sorting. The tests can then put a changed order down to CleanupPlugins.
    void SetUp() override {
        dir.Install("fx_ws10", "a10.so");
        dir.Install("fx_named", "b0.so");
        dir.Install("fx_wstop", "ctop.so");
        dir.Install("fx_front", "front.so", "protected-plugins");
        core.LoadPlugins();
        core.InitPlugins();
        ASSERT_THAT(FileNames(core), ElementsAre("front.so", "a10.so", "b0.so", "ctop.so"));
    }
    // Runs after tests that have already closed and unloaded everything by hand, so Stop also has
    // to cope with an empty list.
    void TearDown() override { core.Stop(); }
    // Declared before core because core's initializer calls dir.ExeName(). Members are destroyed
    // in reverse, so the directory also outlives the core.
    CHostDir dir;
    dvrcore core{dir.ExeName()};
    CLogCapture log;
};

TEST_F(Shutdown, ClosesAllInWatchdogOrderThenUnloadsAndUnmapsEach) {
    EXPECT_TRUE(core.CleanupPlugins());
    ASSERT_EQ(core.m_Plugins.size(), 4u);
    // By descending word: ctop.so has 0x80000000 and a10.so 0x10. The two plugins with word 0
    // follow.
    EXPECT_EQ(core.m_Plugins[0].fileName, "ctop.so");
    EXPECT_EQ(core.m_Plugins[1].fileName, "a10.so");
    for (const PLUGININFO& plugin : core.m_Plugins) {
        EXPECT_NE(plugin.library, nullptr) << "closing leaves the libraries loaded";
        EXPECT_EQ(plugin.asyncReader, nullptr);
        EXPECT_EQ(plugin.asyncWriter, nullptr);
    }
    EXPECT_TRUE(dir.CallsOf("Unload").empty());
    // b0.so and front.so tie on word 0, so either may come third. The names are copied now because
    // UnloadPlugins empties the list, and the expected calls below follow whichever order was
    // found.
    const std::string third = core.m_Plugins[2].fileName, fourth = core.m_Plugins[3].fileName;
    EXPECT_THAT((std::vector<std::string>{third, fourth}),
                UnorderedElementsAre("b0.so", "front.so"));

    EXPECT_TRUE(core.UnloadPlugins());
    EXPECT_TRUE(core.m_Plugins.empty());
    // All four Close lines come before the first Unload. Each fini stands directly behind its own
    // Unload, so one library is gone before the next plugin is asked to unload.
    EXPECT_THAT(ShutdownCalls(dir),
                ElementsAre("ctop.so Close", "a10.so Close", third + " Close", fourth + " Close",
                            "ctop.so Unload", "ctop.so fini", "a10.so Unload", "a10.so fini",
                            third + " Unload", third + " fini", fourth + " Unload",
                            fourth + " fini"));
    for (const char* file : {"a10.so", "b0.so", "ctop.so"})
        EXPECT_FALSE(IsMapped(dir.path() / "plugins" / file)) << file;
    EXPECT_FALSE(IsMapped(dir.path() / "protected-plugins" / "front.so"));
    EXPECT_TRUE(log.Texts(wxLOG_Warning).empty());
    for (const std::string& line : dir.Calls())
        EXPECT_EQ(line.find(" BAD"), std::string::npos) << line;
}

// A record without a library is passed over by both loops.
TEST_F(Shutdown, RecordWithoutLibraryIsSkipped) {
    PLUGININFO empty;
    empty.fileName = "none.so";
    // The largest possible word sorts this record to index 0, where both loops meet it before any
    // real plugin. A loop that stopped there instead of passing on would miss the four calls
    // counted below.
    empty.loadOut.masks[5] = 0xFFFFFFFFu;
    core.m_Plugins.push_back(empty);
    EXPECT_TRUE(core.CleanupPlugins());
    EXPECT_EQ(core.m_Plugins[0].fileName, "none.so");
    EXPECT_TRUE(core.UnloadPlugins());
    EXPECT_EQ(dir.CallsOf("Close").size(), 4u);
    EXPECT_EQ(dir.CallsOf("Unload").size(), 4u);
    EXPECT_TRUE(core.m_Plugins.empty());
}

TEST(ShutdownEmpty, DoesNothing) {
    CHostDir dir;
    dvrcore core(dir.ExeName());
    EXPECT_TRUE(core.CleanupPlugins());
    EXPECT_TRUE(core.UnloadPlugins());
    EXPECT_TRUE(core.m_Plugins.empty());
    EXPECT_TRUE(dir.Calls().empty());
}

} // namespace

namespace {

// Gives lines.size() for a line that is absent, so comparing the result with calls.size() tests
// for presence.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
}

// A worker runs before its plugin's Open and ends at Close; the library is
// closed only once it has ended.
TEST(WorkerThreads, StartBeforeOpenAndEndBeforeTheLibraryCloses) {
    CHostDir dir;
    CLogCapture log;
    const fs::path file = dir.Install("fx_worker", "w.so");
    // Shares ownership of the counter, so it can still be read after Stop has dropped the plugin
    // record and the core itself is destroyed.
    std::shared_ptr<CThreadCount> threads;
    {
        dvrcore core(dir.ExeName());
        core.Start();
        ASSERT_EQ(core.m_Plugins.size(), 1u);
        EXPECT_NE(core.m_Plugins[0].workerThread, nullptr);
        threads = core.m_Plugins[0].threads;
        EXPECT_EQ(threads->Count(), 1);
        core.Stop();
    }
    EXPECT_EQ(threads->Count(), 0);
    const std::vector<std::string> calls = dir.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "w.so IOCTL 1 start"), 1);
    EXPECT_LT(IndexOf(calls, "w.so IOCTL 1 start"), IndexOf(calls, "w.so Open worker-running"));
    // Close is what tells the worker to end, so its end line must come later. It must also precede
    // fini, because unmapping the library under a running worker would take away the code it
    // executes.
    EXPECT_LT(IndexOf(calls, "w.so Close"), IndexOf(calls, "w.so IOCTL 1 end"));
    EXPECT_LT(IndexOf(calls, "w.so IOCTL 1 end"), IndexOf(calls, "w.so fini"));
    EXPECT_LT(IndexOf(calls, "w.so Unload"), calls.size());
    EXPECT_FALSE(IsMapped(file));
    EXPECT_TRUE(log.Texts(wxLOG_Warning).empty());
}

// A worker that ignores Close keeps its library mapped, with a warning; the
// plugins after it are still unloaded and closed.
TEST(WorkerThreads, ThreadThatDoesNotEndLeavesTheLibraryMapped) {
    CHostDir dir;
    CLogCapture log;
    // The file names put the stuck plugin ahead of b-after.so, so the second one shows that the
    // shutdown loop carries on past the first.
    const fs::path stuck = dir.Install("fx_stuck", "a-stuck.so");
    const fs::path after = dir.Install("fx_named", "b-after.so");
    std::shared_ptr<CThreadCount> threads;
    {
        dvrcore core(dir.ExeName());
        core.Start();
        ASSERT_EQ(core.m_Plugins.size(), 2u);
        threads = core.m_Plugins[0].threads;
        // Makes sure the worker is already running inside the library when Stop begins.
        ASSERT_TRUE(vdztest::WaitUntil([&] { return !dir.CallsOf("IOCTL 1 start").empty(); }));
        core.Stop();
        EXPECT_TRUE(core.m_Plugins.empty());
    }
    EXPECT_THAT(log.Texts(wxLOG_Warning),
                ElementsAre("plugin a-stuck.so still runs threads after Unload; its library "
                            "stays loaded"));
    EXPECT_TRUE(IsMapped(stuck));
    EXPECT_FALSE(IsMapped(after));
    // Both plugins get their Unload call, but only b-after.so reaches fini: the stuck one is
    // spared the closing of its library, not the call.
    EXPECT_THAT(dir.CallsOf("Unload"), ElementsAre("a-stuck.so", "b-after.so"));
    EXPECT_THAT(dir.CallsOf("fini"), ElementsAre("b-after.so"));

    // Let the thread end; the library stays, but nothing runs in it now.
    void* handle = dlopen(stuck.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD never loads anything, it only finds a library that is already in the process. A
    // non-null handle therefore confirms that the stuck one stayed.
    ASSERT_NE(handle, nullptr);
    auto release = reinterpret_cast<void (*)()>(dlsym(handle, "FxRelease"));
    ASSERT_NE(release, nullptr);
    release();
    EXPECT_TRUE(threads->WaitIdle(30000));
    EXPECT_THAT(dir.CallsOf("IOCTL 1 end"), ElementsAre("a-stuck.so"));
    // Gives back only the reference taken by the dlopen above.
    dlclose(handle);
}

} // namespace

namespace {

// Returns -1 when the library is not loaded or lacks FxReads, which a caller waiting for a minimum
// count treats as not there yet. The reference is dropped on each call; one left behind would keep
// the library mapped after the core closes it.
int ReadsOf(const fs::path& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return -1;
    auto reads = reinterpret_cast<int (*)()>(dlsym(handle, "FxReads"));
    const int count = reads ? reads() : -1;
    dlclose(handle);
    return count;
}

// Requests posted from a worker while loading appends to the list (and puts
// the 0x60000 plugin in front), and while stopping sorts and empties it:
// request threads only ever see a whole list, and every library is closed
// only after the Read threads started in it have ended.
TEST(RequestsDuringChanges, LoadingAndStoppingKeepTheListWhole) {
    CHostDir dir;
    CLogCapture log;
    dir.Install("fx_requester", "a-requester.so");
    std::vector<fs::path> readers;
    for (const char* name : {"b.so", "c.so", "d.so", "e.so"})
        readers.push_back(dir.Install("fx_reader", name));
    for (const char* name : {"f.so", "g.so"})
        readers.push_back(dir.Install("fx_reader_ws", name));
    readers.push_back(dir.Install("fx_reader_front", "z.so"));
    {
        dvrcore core(dir.ExeName());
        core.Start();
        // One requester, four fx_reader copies, two fx_reader_ws and one fx_reader_front.
        ASSERT_EQ(core.m_Plugins.size(), 8u);
        EXPECT_EQ(core.m_Plugins[0].fileName, "z.so");
        // Twenty reads in each of the seven readers show that requests are flowing to all of them
        // before Stop starts to change the list.
        EXPECT_TRUE(vdztest::WaitUntil([&] {
            for (const fs::path& reader : readers)
                if (ReadsOf(reader) < 20)
                    return false;
            return true;
        }));
        core.Stop();
    }
    EXPECT_TRUE(log.Texts(wxLOG_Warning).empty());
    for (const fs::path& reader : readers)
        EXPECT_FALSE(IsMapped(reader)) << reader;
    // Counts the requester too, which is not among the readers checked above.
    EXPECT_EQ(dir.CallsOf("fini").size(), 8u);
}

} // namespace
