// The real executable with fixture plugins, in the console run: it loads,
// opens, writes the inventory beside itself, and at end of input closes and
// unloads every plugin.
#include "hosttest.h"

#include "host/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <tinyxml.h>

using namespace vdztest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// A trailing newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ConsoleRunWithPlugins, LoadsOpensSavesInventoryAndShutsDown) {
    TempDir dir;
    const fs::path exe = InstallCore(dir.path());
    InstallFixture("fx_cam", dir.path(), "cam.so");
    InstallFixture("fx_front", dir.path(), "sys-rURAza.so", "protected-plugins");
    // Plain text under a library name cannot be loaded, yet it must still be listed in the
    // inventory, as a module that is "not loaded".
    WriteFile(dir / "plugins" / "old.so", "text\n");

    // Started from "/", so finding plugins.xml and calls.txt in the temporary directory shows that
    // the core moved there itself.
    Child core({exe.string(), "-d"}, Child::Options{fs::path("/"), {}, true});
    ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();
    EXPECT_TRUE(fs::exists(dir / "plugins.xml"));

    // Load and open times vary between runs, so they are masked as "T" first. IDs are written as
    // signed decimals: 0x80000000 appears as -2147483648, and 0x00030001 as 196609. An OpenCode of
    // -5 still goes with Opened="1".
    EXPECT_EQ(hosttest::MaskTimes(ReadFile(dir / "plugins.xml")),
              std::string("<?xml ?>\n"
                          "<Rook Delta=\"0\">\n"
                          "    <Modules>\n"
                          "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"") +
                  ox::GetVersion() +
                  "\">\n"
                  "            <Plugin ID=\"-2147483648\" Filename=\"vuDezova\" Opened=\"1\" "
                  "OpenCode=\"0\" />\n"
                  "            <Plugin ID=\"393216\" Filename=\"sys-rURAza.so\" Opened=\"1\" "
                  "OpenCode=\"0\" LoadTime=\"T\" OpenTime=\"T\" />\n"
                  "            <Plugin ID=\"196609\" Filename=\"cam.so\" Opened=\"1\" "
                  "OpenCode=\"-5\" LoadTime=\"T\" OpenTime=\"T\" />\n"
                  "            <Plugin ID=\"1\" Filename=\"old.so\" Opened=\"1\" "
                  "OpenCode=\"79\" />\n"
                  "        </Module>\n"
                  "        <Module ID=\"1\" Name=\"old.so\" Version=\"not loaded\" />\n"
                  "    </Modules>\n"
                  "</Rook>\n");

    std::vector<std::string> lifecycle;
    // Inventory deliveries are left out here and counted below, so this list holds only the
    // lifecycle order.
    for (const std::string& line : Lines(ReadFile(dir / "calls.txt")))
        if (line.find(" IOCTL ") == std::string::npos)
            lifecycle.push_back(line);
    // Each phase covers both plugins before the next begins, except that "fini" follows its own
    // Unload: the library is really unmapped before the next plugin is unloaded. A wrongly filled
    // block would add " BAD" to a line and fail the match.
    EXPECT_THAT(lifecycle, ElementsAre("sys-rURAza.so Load", "cam.so Load", "sys-rURAza.so Open",
                                       "cam.so Open", "sys-rURAza.so Close", "cam.so Close",
                                       "sys-rURAza.so Unload", "sys-rURAza.so fini",
                                       "cam.so Unload", "cam.so fini"));

    // A stop right after the start still delivers what start-up queued.
    int inventories = 0;
    for (const std::string& line : Lines(ReadFile(dir / "calls.txt")))
        inventories +=
            line.find(" IOCTL 2 <?xml ?><Rook Delta=\"0\"><Modules>") != std::string::npos;
    // One for each of the two plugins that loaded; old.so has no code to receive it.
    EXPECT_EQ(inventories, 2);
}

// Every plugin, whatever its masks, receives the inventory through IOCTL
// code 2, once, in the compact form of the saved document.
TEST(ConsoleRunWithPlugins, EveryPluginReceivesTheInventory) {
    TempDir dir;
    const fs::path exe = InstallCore(dir.path());
    InstallFixture("fx_cam", dir.path(), "cam.so");
    InstallFixture("fx_named", dir.path(), "other.so", "protected-plugins");
    Child::Options options;
    // Keeps the core running until the test has seen both deliveries and sends the key.
    options.closeStdin = false;
    Child core({exe.string(), "-d"}, options);
    // Reads the file afresh on each call, so it can be polled. " IOCTL 2 " is 9 characters long:
    // in "cam.so IOCTL 2 <?xml" it is found at 6, and the text from 15 on is kept, giving "cam.so:
    // <?xml".
    const auto broadcasts = [&] {
        std::vector<std::string> received;
        for (const std::string& line : Lines(ReadFile(dir / "calls.txt")))
            if (const size_t at = line.find(" IOCTL 2 <?xml ?><Rook Delta=\"0\"><Modules>");
                at != std::string::npos)
                received.push_back(line.substr(0, at) + ": " + line.substr(at + 9));
        return received;
    };
    // At least two, so a surplus delivery ends the wait as well and is then caught by the exact
    // comparison at the end.
    ASSERT_TRUE(WaitUntil([&] { return broadcasts().size() >= 2; }, 60s)) << core.Stderr();
    core.WriteStdin("\n");
    ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();

    // Loaded after the core has ended, so the file is no longer being written.
    TiXmlDocument saved;
    ASSERT_TRUE(saved.LoadFile((dir / "plugins.xml").c_str()));
    std::string compact;
    // TinyXML's stream operator prints without line breaks or indentation, unlike the saved file,
    // which gives the form the plugins receive.
    compact << saved;
    // The order counts too: cam.so comes before other.so, although other.so lies in
    // protected-plugins.
    EXPECT_THAT(broadcasts(), ElementsAre("cam.so: " + compact, "other.so: " + compact));
}

} // namespace
