// The real executable with a plugin whose Write does not return: the
// console run still stops after the bounded wait, names the plugin, closes
// and unloads the other one, and ends with its normal status.
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

using namespace vdztest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

std::vector<std::string> Said(const fs::path& dir, const std::string& file) {
    std::vector<std::string> said;
    std::istringstream in(ReadFile(dir / "hostile.txt"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, file.size() + 1, file + " ") == 0)
            said.push_back(line.substr(file.size() + 1));
    return said;
}

TEST(DispatchExe, AConsoleRunWithAStuckPluginStopsAndEndsNormally) {
    TempDir dir;
    const fs::path exe = InstallCore(dir.path());
    InstallFixture("hx_hang", dir.path(), "hang.so");
    InstallFixture("hx_plain", dir.path(), "other.so");
    WriteFile(dir / "hostile.txt", "");
    Child core({exe.string(), "-d"}, Child::Options{fs::path("/"), {}, false});
    ASSERT_TRUE(WaitUntil([&] { return Said(dir.path(), "hang.so").size() >= 2; }, 30s));
    core.CloseStdin();
    ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();
    EXPECT_THAT(core.Stderr(),
                HasSubstr(" did not return from Write within 5000 ms of the stop; it is neither "
                          "closed nor unloaded, and its library stays loaded"));
    EXPECT_THAT(core.Stderr(), HasSubstr("plugin hang.so ID 0x"));
    const std::vector<std::string> hang = Said(dir.path(), "hang.so");
    EXPECT_EQ(std::count(hang.begin(), hang.end(), "Close"), 0);
    EXPECT_EQ(std::count(hang.begin(), hang.end(), "Unload"), 0);
    EXPECT_THAT(Said(dir.path(), "other.so"), ElementsAre("Load", "Close", "Unload", "seen=0",
                                                          "seen empty=0", "disorder=0", "fini"));
}

} // namespace
