// Plugin discovery and loading with real fixture plugins: which files are
// plugins, the load order, rejections and their messages, the plugin list.
#include "hosttest.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace hosttest;
using ::testing::ElementsAre;

namespace {

std::string Hex8(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

uint32_t IdOf(const dvrcore& core, size_t index) { return core.m_Plugins.at(index).loadOut.id; }

void ExpectWellFilledBlocks(const CHostDir& dir) {
    for (const std::string& line : dir.Calls())
        EXPECT_EQ(line.find(" BAD"), std::string::npos) << line;
}

// Each broadcast but the scheduler's settings documents, as "receiver: first
// bytes of the payload".
std::vector<std::string> Broadcasts(const CHostDir& dir) {
    std::vector<std::string> received;
    for (const std::string& line : dir.Calls())
        if (const size_t at = line.find(" IOCTL 2 ");
            at != std::string::npos && line.find("<Memory ") == std::string::npos)
            received.push_back(line.substr(0, at) + ": " + line.substr(at + 9, 16));
    return received;
}

// One directory pair holding every kind of entry the scan and the loader
// tell apart; the comment beside each says what becomes of it.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path p = dir.path() / "plugins";
        const fs::path pp = dir.path() / "protected-plugins";
        dir.Install("fx_named", "aa.so");       // loaded
        dir.Install("fx_named", "b.so");        // loaded
        dir.Install("fx_named", "libcam.so.1"); // not a plugin file
        dir.Install("fx_named", "cam.SO");      // not a plugin file
        fs::create_directories(p / "cam.so");   // a directory
        vdztest::WriteFile(p / "cam.so" / "x.so", "");
        fs::create_symlink(p / "missing.so", p / "broken.so");        // broken link
        vdztest::WriteFile(p / "old.so", "not a library\n");          // fails to load
        dir.Install("fx_undefined", "undef.so");                      // fails to load
        dir.Install("fx_named", "same.so");                           // loaded
        dir.Install("fx_fixed", "twin.so");                           // loaded
        dir.Install("fx_noload", "noload.so");                        // closed, not reported
        dir.Install("fx_loadfail", "loadfail.so");                    // Load returns 5
        dir.Install("fx_loaderror", "loaderr.so");                    // Load sets error 22
        dir.Install("fx_silent", "silent1.so");                       // ID 0
        dir.Install("fx_silent", "silent2.so");                       // ID 0 again
        dir.Install("fx_named", "zz-rURAza.so", "protected-plugins"); // marked: first
        dir.Install("fx_named", "a.so", "protected-plugins");         // loaded
        dir.Install("fx_named", "real.so", "store");
        fs::create_symlink(dir.path() / "store" / "real.so", pp / "cam.so"); // link: loaded
        dir.Install("fx_named", "same.so", "protected-plugins");             // same ID: duplicate
        dir.Install("fx_cam", "twin.so", "protected-plugins");               // other ID: loaded
        dir.Install("fx_front", "zfront.so", "protected-plugins");           // 0x60000: first
        dir.Install("fx_front", "zzfront.so", "protected-plugins");          // 0x60000 again
    }
    void TearDown() override { core.Stop(); }

    CHostDir dir;
    dvrcore core{dir.ExeName()};
    CLogCapture log;
};

TEST_F(Discovery, LoadsInOrderAndRejectsWhatFails) {
    EXPECT_TRUE(core.LoadPlugins());

    EXPECT_THAT(dir.CallsOf("Load"),
                ElementsAre("zz-rURAza.so", "aa.so", "b.so", "loaderr.so", "loadfail.so", "same.so",
                            "silent1.so", "silent2.so", "twin.so", "a.so", "cam.so", "same.so",
                            "twin.so", "zfront.so", "zzfront.so"));
    EXPECT_THAT(FileNames(core),
                ElementsAre("zfront.so", "zz-rURAza.so", "aa.so", "b.so", "same.so", "silent1.so",
                            "twin.so", "a.so", "cam.so", "twin.so"));
    EXPECT_EQ(IdOf(core, 0), 0x60000u);
    EXPECT_EQ(IdOf(core, 5), 0u) << "a Load that writes nothing leaves the zeroed block";
    EXPECT_EQ(IdOf(core, 6), 0x10001u);
    EXPECT_EQ(IdOf(core, 9), 0x30001u);
    EXPECT_THAT(core.m_FailedPlugins, ElementsAre("old.so", "undef.so"));
    // Reported to the plugins: log events from the core, queued until the
    // dispatcher runs.
    std::vector<std::string> logEvents;
    {
        CMutexLock lock(core.m_QueueMutex);
        for (const _EventParmsIn& event : core.m_Events)
            if (event.classes == EVT_LOG && event.sourceId == PLUGIN_ID_CORE &&
                event.type == EVT_TYPE_TEXT)
                logEvents.emplace_back(static_cast<const char*>(event.data), event.length);
    }
    EXPECT_THAT(logEvents, ElementsAre("Failed to load plugin: old.so (missing dependency)",
                                       "Failed to load plugin: undef.so (missing dependency)"));

    EXPECT_THAT(log.Texts(wxLOG_Error, "plugin "),
                ElementsAre("plugin loaderr.so load returned 0 error 22",
                            "plugin loadfail.so load returned 5 error 0"));
    const uint32_t sameId = core.m_Plugins.at(4).loadOut.id;
    EXPECT_THAT(log.Texts(wxLOG_Warning),
                ElementsAre("plugin silent2.so ID 0x00000000 already loaded",
                            "plugin same.so ID 0x" + Hex8(sameId) + " already loaded",
                            "plugin zzfront.so ID 0x00060000 already loaded"));
    // The loader's own reports of the missing symbols, nothing from the core.
    EXPECT_EQ(log.Texts(wxLOG_Error, "Couldn't find symbol 'Load'").size(), 1u);

    // Rejected libraries are closed at once and were never opened or unloaded.
    for (const char* file : {"noload.so", "loadfail.so", "loaderr.so", "silent2.so"})
        EXPECT_FALSE(IsMapped(dir.path() / "plugins" / file)) << file;
    for (const char* file : {"same.so", "zzfront.so"})
        EXPECT_FALSE(IsMapped(dir.path() / "protected-plugins" / file)) << file;
    EXPECT_TRUE(IsMapped(dir.path() / "plugins" / "same.so"));
    EXPECT_TRUE(IsMapped(dir.path() / "store" / "real.so"));
    EXPECT_TRUE(dir.CallsOf("Unload").empty());
    EXPECT_TRUE(dir.CallsOf("Open").empty());
    EXPECT_EQ(dir.CallsOf("fini").size(), 5u);
    ExpectWellFilledBlocks(dir);
}

TEST_F(Discovery, RecordsHoldTheirLibraryEntriesAndCounter) {
    core.LoadPlugins();
    for (const PLUGININFO& plugin : core.m_Plugins) {
        ASSERT_NE(plugin.library, nullptr) << plugin.fileName;
        EXPECT_TRUE(plugin.load && plugin.unload && plugin.open && plugin.close && plugin.ioctl)
            << plugin.fileName;
        EXPECT_FALSE(plugin.read || plugin.write || plugin.seek) << plugin.fileName;
        EXPECT_NE(plugin.threads, nullptr) << plugin.fileName;
        EXPECT_EQ(plugin.workerThread, nullptr);
        EXPECT_EQ(plugin.openCode, 0);
        EXPECT_EQ(plugin.openTime, 0);
        EXPECT_EQ(plugin.loadOut.size, 64u);
        EXPECT_EQ(plugin.loadOut.version, 1u);
    }
}

// Files that are no object for this machine: the plugins' log event keeps
// its words, the core's own log line says what is wrong with the file.
struct BadFile {
    const char* name;
    std::string (*make)(const std::string& library); // from a real fixture's bytes
    const char* reason;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class NotLoadable : public ::testing::TestWithParam<BadFile> {};

TEST_P(NotLoadable, ReasonInTheLogMissingDependencyInTheEvent) {
    CHostDir dir;
    CLogCapture log;
    const fs::path good = dir.Install("fx_named", "good.so", "store");
    const fs::path bad = dir.path() / "plugins" / "bad.so";
    vdztest::WriteFile(bad, GetParam().make(vdztest::ReadFile(good)));
    dvrcore core(dir.ExeName());
    EXPECT_FALSE(core.LoadPlugins());
    EXPECT_THAT(core.m_FailedPlugins, ElementsAre("bad.so"));
    std::vector<std::string> logEvents;
    {
        CMutexLock lock(core.m_QueueMutex);
        for (const _EventParmsIn& event : core.m_Events)
            if (event.classes == EVT_LOG)
                logEvents.emplace_back(static_cast<const char*>(event.data), event.length);
    }
    EXPECT_THAT(logEvents, ElementsAre("Failed to load plugin: bad.so (missing dependency)"));
    EXPECT_THAT(log.Texts(wxLOG_Error, "Refused"),
                ElementsAre("Refused to load shared library '" + bad.string() +
                            "': " + GetParam().reason));
    core.Stop();
}

std::string Flip(std::string bytes, size_t at) {
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x03);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotLoadable,
    ::testing::Values(
        BadFile{"text", [](const std::string&) { return std::string("not a library\n"); },
                "not an ELF object"},
        BadFile{"empty", [](const std::string&) { return std::string(); }, "not an ELF object"},
        BadFile{"headerCut", [](const std::string& so) { return so.substr(0, 20); },
                "truncated ELF header"},
        BadFile{"linkerScript",
                [](const std::string&) { return std::string("GROUP ( libc.so.6 )\n"); },
                "not an ELF object"},
        BadFile{"otherWordSize", [](const std::string& so) { return Flip(so, 4); },
                "an ELF object for another machine or word size"},
        BadFile{"otherMachine", [](const std::string& so) { return Flip(so, 18); },
                "an ELF object for another machine or word size"},
        BadFile{"truncated",
                [](const std::string& so) { return so.substr(0, vdztest::LoadedEnd(so) - 1); },
                "truncated: a segment lies beyond the end of the file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The plugins' log event carries the file name's bytes as they are, valid
// UTF-8 or not.
TEST(FailedLoad, LogEventCarriesTheFileNameUnchanged) {
    CHostDir dir;
    CLogCapture log;
    const std::vector<std::string> names = {"caf\xc3\xa9.so", "bad\xff\xfe.so", "%s%n.so"};
    for (const std::string& name : names)
        vdztest::WriteFile(dir.path() / "plugins" / name, "not a library\n");
    dvrcore core(dir.ExeName());
    core.LoadPlugins();
    std::vector<std::string> logEvents;
    {
        CMutexLock lock(core.m_QueueMutex);
        for (const _EventParmsIn& event : core.m_Events)
            if (event.classes == EVT_LOG)
                logEvents.emplace_back(static_cast<const char*>(event.data), event.length);
    }
    std::vector<std::string> expected;
    for (const std::string& name : core.m_FailedPlugins)
        expected.push_back("Failed to load plugin: " + name + " (missing dependency)");
    EXPECT_EQ(core.m_FailedPlugins.size(), names.size());
    EXPECT_EQ(logEvents, expected);
    core.Stop();
}

// Directories that are missing, or are not directories, give nothing.
TEST(NoPluginDirectories, NothingLoadedNothingFailed) {
    for (bool fileInstead : {false, true}) {
        vdztest::TempDir dir;
        vdztest::ScopedCwd cwd(dir.path());
        if (fileInstead) {
            vdztest::WriteFile(dir / "plugins", "");
            fs::create_symlink(dir / "plugins", dir / "protected-plugins");
        }
        dvrcore core(wxFileName((dir / "vuDezova").string()));
        EXPECT_FALSE(core.LoadPlugins());
        EXPECT_TRUE(core.m_Plugins.empty());
        EXPECT_TRUE(core.m_FailedPlugins.empty());
        core.Stop();
    }
}

// A plugin directory reached through a link is scanned like any other.
TEST(PluginDirectories, LinkedDirectoryIsScanned) {
    CHostDir dir;
    fs::remove(dir.path() / "protected-plugins");
    dir.Install("fx_named", "linked.so", "shared");
    fs::create_directory_symlink(dir.path() / "shared", dir.path() / "protected-plugins");
    dvrcore core(dir.ExeName());
    EXPECT_TRUE(core.LoadPlugins());
    EXPECT_THAT(FileNames(core), ElementsAre("linked.so"));
    core.Stop();
}

// A library that exports Load alone: loaded, and every absent entry point
// is passed over, including the worker it asks for.
TEST(MissingEntryPoints, AreNeverCalled) {
    CHostDir dir;
    CLogCapture log;
    dir.Install("fx_onlyload", "bare.so");
    dir.Install("fx_named", "minimal.so");
    {
        dvrcore core(dir.ExeName());
        EXPECT_TRUE(core.Start());
        ASSERT_THAT(FileNames(core), ElementsAre("bare.so", "minimal.so"));
        EXPECT_TRUE(vdztest::WaitUntil([&] { return !Broadcasts(dir).empty(); }));
        EXPECT_EQ(core.m_Plugins[0].workerThread, nullptr);
        EXPECT_EQ(core.m_Plugins[0].threads->Count(), 0);
        core.Stop();
        EXPECT_TRUE(core.m_Plugins.empty());
    }
    EXPECT_THAT(dir.CallsOf("Load"), ElementsAre("bare.so", "minimal.so"));
    EXPECT_THAT(dir.CallsOf("Open"), ElementsAre("minimal.so"));
    EXPECT_THAT(dir.CallsOf("Close"), ElementsAre("minimal.so"));
    EXPECT_THAT(dir.CallsOf("Unload"), ElementsAre("minimal.so"));
    EXPECT_THAT(Broadcasts(dir), ElementsAre("minimal.so: <?xml ?><Rook De"));
    EXPECT_THAT(dir.CallsOf("fini"), ElementsAre("bare.so", "minimal.so"));
    EXPECT_FALSE(IsMapped(dir.path() / "plugins" / "bare.so"));
    ExpectWellFilledBlocks(dir);
}

// Events posted from inside Load wait in the queue and reach the others
// first, before the inventory, once the dispatcher runs.
TEST(PostingDuringLoad, EventsWaitAndArriveInPostingOrder) {
    CHostDir dir;
    CLogCapture log;
    dir.Install("fx_poster", "a-poster.so");
    dir.Install("fx_named", "b.so");
    {
        dvrcore core(dir.ExeName());
        core.Start();
        EXPECT_TRUE(vdztest::WaitUntil([&] { return Broadcasts(dir).size() >= 3; }));
        core.Stop();
    }
    EXPECT_THAT(Broadcasts(dir),
                ElementsAre("b.so: posted by a-post", "a-poster.so: <?xml ?><Rook De",
                            "b.so: <?xml ?><Rook De"));
    EXPECT_THAT(dir.CallsOf("posted 0"), ElementsAre("a-poster.so"));
}

} // namespace
