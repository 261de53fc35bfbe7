// Opening and the inventory document: Open calls with their codes, and
// "plugins.xml" byte for byte as saved (the two measured times masked).
#include "hosttest.h"

#include "host/inventory.h"
#include "host/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml.h>

using namespace hosttest;
using ::testing::ElementsAre;

namespace {

std::string CoreModule() {
    return std::string("        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"") +
           ox::GetVersion() +
           "\">\n"
           "            <Plugin ID=\"-2147483648\" Filename=\"vuDezova\" Opened=\"1\" "
           "OpenCode=\"0\" />\n";
}

std::string SavedInventory(const CHostDir& dir) {
    return MaskTimes(vdztest::ReadFile(dir.path() / "plugins.xml"));
}

class Inventory : public ::testing::Test {
protected:
    void TearDown() override { core.Stop(); }
    void LoadAndOpen() {
        core.LoadPlugins();
        EXPECT_TRUE(core.InitPlugins());
    }
    CHostDir dir;
    dvrcore core{dir.ExeName()};
    CLogCapture log;
};

// Two accepted plugins, one file that failed, and an Open returning -5.
TEST_F(Inventory, ExampleDocument) {
    dir.Install("fx_front", "rURAza-sys.so", "protected-plugins");
    dir.Install("fx_cam", "cam.so");
    vdztest::WriteFile(dir.path() / "plugins" / "old.so", "text\n");
    LoadAndOpen();

    EXPECT_EQ(SavedInventory(dir),
              "<?xml ?>\n"
              "<Rook Delta=\"0\">\n"
              "    <Modules>\n" +
                  CoreModule() +
                  "            <Plugin ID=\"393216\" Filename=\"rURAza-sys.so\" Opened=\"1\" "
                  "OpenCode=\"0\" LoadTime=\"T\" OpenTime=\"T\" />\n"
                  "            <Plugin ID=\"196609\" Filename=\"cam.so\" Opened=\"1\" "
                  "OpenCode=\"-5\" LoadTime=\"T\" OpenTime=\"T\" />\n"
                  "            <Plugin ID=\"1\" Filename=\"old.so\" Opened=\"1\" "
                  "OpenCode=\"79\" />\n"
                  "        </Module>\n"
                  "        <Module ID=\"1\" Name=\"old.so\" Version=\"not loaded\" />\n"
                  "    </Modules>\n"
                  "</Rook>\n");
    ASSERT_EQ(core.m_Plugins.size(), 2u);
    EXPECT_EQ(core.m_Plugins[1].openCode, -5);
    EXPECT_THAT(dir.CallsOf("Open"), ElementsAre("rURAza-sys.so", "cam.so"));
    EXPECT_TRUE(log.Texts(wxLOG_Error, "plugin").empty()) << "a failed Open is not logged";
}

// Failed files are numbered by position, under "Modules" after the core's
// module and at the end of the core's module; an ID with the top bit set
// comes out negative; the 0x60000 plugin is opened and listed first.
TEST_F(Inventory, FailedFilesByPositionAndSignedIds) {
    dir.Install("fx_top", "a-top.so");
    vdztest::WriteFile(dir.path() / "plugins" / "b-old.so", "text\n");
    dir.Install("fx_undefined", "c-undef.so");
    dir.Install("fx_front", "z-front.so");
    LoadAndOpen();

    EXPECT_EQ(SavedInventory(dir),
              "<?xml ?>\n"
              "<Rook Delta=\"0\">\n"
              "    <Modules>\n" +
                  CoreModule() +
                  "            <Plugin ID=\"393216\" Filename=\"z-front.so\" Opened=\"1\" "
                  "OpenCode=\"0\" LoadTime=\"T\" OpenTime=\"T\" />\n"
                  "            <Plugin ID=\"-2147483648\" Filename=\"a-top.so\" Opened=\"1\" "
                  "OpenCode=\"0\" LoadTime=\"T\" OpenTime=\"T\" />\n"
                  "            <Plugin ID=\"1\" Filename=\"b-old.so\" Opened=\"1\" "
                  "OpenCode=\"79\" />\n"
                  "            <Plugin ID=\"2\" Filename=\"c-undef.so\" Opened=\"1\" "
                  "OpenCode=\"79\" />\n"
                  "        </Module>\n"
                  "        <Module ID=\"1\" Name=\"b-old.so\" Version=\"not loaded\" />\n"
                  "        <Module ID=\"2\" Name=\"c-undef.so\" Version=\"not loaded\" />\n"
                  "    </Modules>\n"
                  "</Rook>\n");
    EXPECT_THAT(dir.CallsOf("Open"), ElementsAre("z-front.so", "a-top.so"));
}

TEST_F(Inventory, OnlyTheCoreWithoutPlugins) {
    fs::remove(dir.path() / "plugins");
    LoadAndOpen();
    EXPECT_EQ(SavedInventory(dir), "<?xml ?>\n"
                                   "<Rook Delta=\"0\">\n"
                                   "    <Modules>\n" +
                                       CoreModule() +
                                       "        </Module>\n"
                                       "    </Modules>\n"
                                       "</Rook>\n");
}

// The document replaces an older one; a path it cannot be written to (here
// a directory in its place) costs only the file.
TEST_F(Inventory, SavingOverwritesAndItsFailureIsIgnored) {
    vdztest::WriteFile(dir.path() / "plugins.xml", std::string(10000, 'x'));
    LoadAndOpen();
    EXPECT_EQ(vdztest::ReadFile(dir.path() / "plugins.xml").find("xxx"), std::string::npos);

    fs::remove(dir.path() / "plugins.xml");
    fs::create_directory(dir.path() / "plugins.xml");
    EXPECT_TRUE(core.InitPlugins());
    EXPECT_TRUE(fs::is_directory(dir.path() / "plugins.xml"));
}

// Load and open times come from the core's clock: readings 0, 1, 3, 6, 10,
// 15, 21, 28 make the two loads take 1 and 3 ms and the two opens 5 and 7.
struct CTriangularClock : COsServices {
    int64_t NowMs() override {
        const int64_t n = m_Reads++;
        return n * (n + 1) / 2;
    }
    int64_t m_Reads = 0;
};

TEST_F(Inventory, LoadAndOpenAreTimedByTheCoresClock) {
    static CTriangularClock s_Clock; // outlives the fixture's core
    s_Clock.m_Reads = 0;
    core.SetOsServices(&s_Clock);
    dir.Install("fx_named", "a.so");
    dir.Install("fx_cam", "b.so");
    LoadAndOpen();
    ASSERT_EQ(FileNames(core), (std::vector<std::string>{"a.so", "b.so"}));
    EXPECT_EQ(core.m_Plugins[0].loadTime, 1);
    EXPECT_EQ(core.m_Plugins[1].loadTime, 3);
    EXPECT_EQ(core.m_Plugins[0].openTime, 5);
    EXPECT_EQ(core.m_Plugins[1].openTime, 7);
    const std::string saved = vdztest::ReadFile(dir.path() / "plugins.xml");
    EXPECT_NE(saved.find("Filename=\"a.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"1\" "
                         "OpenTime=\"5\""),
              std::string::npos)
        << saved;
    EXPECT_EQ(s_Clock.m_Reads, 8);
}

TEST(InventoryElements, AttributesInOrder) {
    TiXmlElement parent("Modules");
    TiXmlElement* module = ox::core::AddModuleDetails(parent, -7, "n", "v");
    TiXmlElement* plugin = ox::core::AddPluginDetails(*module, 3, "f.so", 1, -5);
    std::string text;
    text << parent;
    EXPECT_EQ(text, "<Modules><Module ID=\"-7\" Name=\"n\" Version=\"v\"><Plugin ID=\"3\" "
                    "Filename=\"f.so\" Opened=\"1\" OpenCode=\"-5\" /></Module></Modules>");
    EXPECT_EQ(module->Parent(), &parent);
    EXPECT_EQ(plugin->Parent(), module);
}

} // namespace
