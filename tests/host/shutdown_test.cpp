// Plugin shutdown: watchdog order, every Close before the first Unload, each
// library really unmapped right after its Unload, and libraries whose
// threads do not end left mapped.
#include "hosttest.h"

#include "host/shutdown.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

PLUGININFO WithWord(uint32_t word) {
    PLUGININFO plugin;
    plugin.loadOut.masks[5] = word;
    return plugin;
}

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
    void SetUp() override {
        dir.Install("fx_ws10", "a10.so");
        dir.Install("fx_named", "b0.so");
        dir.Install("fx_wstop", "ctop.so");
        dir.Install("fx_front", "front.so", "protected-plugins");
        core.LoadPlugins();
        core.InitPlugins();
        ASSERT_THAT(FileNames(core), ElementsAre("front.so", "a10.so", "b0.so", "ctop.so"));
    }
    void TearDown() override { core.Stop(); }
    CHostDir dir;
    dvrcore core{dir.ExeName()};
    CLogCapture log;
};

TEST_F(Shutdown, ClosesAllInWatchdogOrderThenUnloadsAndUnmapsEach) {
    EXPECT_TRUE(core.CleanupPlugins());
    ASSERT_EQ(core.m_Plugins.size(), 4u);
    EXPECT_EQ(core.m_Plugins[0].fileName, "ctop.so");
    EXPECT_EQ(core.m_Plugins[1].fileName, "a10.so");
    for (const PLUGININFO& plugin : core.m_Plugins) {
        EXPECT_NE(plugin.library, nullptr) << "closing leaves the libraries loaded";
        EXPECT_EQ(plugin.asyncReader, nullptr);
        EXPECT_EQ(plugin.asyncWriter, nullptr);
    }
    EXPECT_TRUE(dir.CallsOf("Unload").empty());
    const std::string third = core.m_Plugins[2].fileName, fourth = core.m_Plugins[3].fileName;
    EXPECT_THAT((std::vector<std::string>{third, fourth}),
                UnorderedElementsAre("b0.so", "front.so"));

    EXPECT_TRUE(core.UnloadPlugins());
    EXPECT_TRUE(core.m_Plugins.empty());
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
