// The executable exports FlatPluginEvent, and nothing else, to plugins: a
// plugin that binds it by name is loaded, posts through it and has its
// event delivered.
#include "testsupport.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace vdztest;
using namespace std::chrono_literals;

namespace {

TEST(HostCallback, PluginBindsItByNameAndPostsThroughIt) {
    TempDir dir;
    const fs::path exe = InstallCore(dir.path());
    InstallFixture("app_bysymbol", dir.path(), "bysymbol.so");
    Child::Options options;
    options.closeStdin = false;
    Child core({exe.string(), "-d"}, options);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(dir / "bysymbol.txt").find("delivered") != std::string::npos; }, 60s))
        << ReadFile(dir / "bysymbol.txt") << core.Stderr();
    core.WriteStdin("\n");
    ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();
    EXPECT_EQ(ReadFile(dir / "bysymbol.txt"),
              "callback is FlatPluginEvent\npost accepted\ndelivered\n");
}

// What the executable's dynamic symbol table offers: FlatPluginEvent, and
// none of the core's own functions.
TEST(HostCallback, IsTheOnlySymbolTheExecutableExports) {
    const std::string out = "nm -D --defined-only " + CoreExecutable().string();
    FILE* p = popen(out.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        if (kind == "T" || kind == "W" || kind == "i")
            names.insert(name);
    }
    pclose(p);
    EXPECT_EQ(names, std::set<std::string>{"FlatPluginEvent"});
}
} // namespace
