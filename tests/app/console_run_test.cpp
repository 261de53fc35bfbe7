// The real executable in the console run: its texts, its switches, the
// single-instance guard and the working directory it chooses.
#include "testsupport.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using namespace vdztest;
using namespace std::chrono_literals;

namespace {

// Tests compare standard output with this whole text, so an extra, missing or reordered line fails
// them. The last part appears on a stop, so compare only after Wait has returned.
const std::string kConsoleText = "starting the core...\n"
                                 "\npress any key to stop the core\n\n"
                                 "\nstopping the core...\n\n";
const std::string kAlreadyRunning = "vuDezova is already running.  Stop vuDezova first.";

// The link exists only while the process does, and read_symlink throws if it is gone, so call this
// before stopping the child.
fs::path CwdOf(pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"); }

class ConsoleRun : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleRun, WritesItsTextsAndEndsAtEndOfInput) {
    TempDir dir;
    fs::path exe = InstallCore(dir.path());
    // The default options leave the child no open stdin, so it meets end of input and stops
    // without a key.
    Child core({exe.string(), GetParam()});
    ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();
    EXPECT_EQ(core.Stdout(), kConsoleText);
}

INSTANTIATE_TEST_SUITE_P(Switch, ConsoleRun, ::testing::Values("-d", "--debug"));

TEST(CommandLine, UnknownOptionGivesUsageAndNoCore) {
    TempDir dir;
    fs::path exe = InstallCore(dir.path());
    Child core({exe.string(), "-d", "--bogus"});
    EXPECT_EQ(core.Wait(60s), 255);
    EXPECT_NE(core.Stderr().find("Usage: "), std::string::npos) << core.Stderr();
    EXPECT_NE(core.Stderr().find("-d, --debug"), std::string::npos);
    EXPECT_EQ(core.Stdout(), "") << "no core was started";
    // Checked beside the empty output, since a core could leave a file without printing.
    EXPECT_FALSE(fs::exists(dir / "core.xml"));
}

// --version answers even beside a running core, starts none, and stays out
// of the usage text, which is unchanged.
TEST(CommandLine, VersionPrintsTheVersionOnly) {
    TempDir dir;
    fs::path exe = InstallCore(dir.path());
    // With stdin at its end the first core would stop by itself, and --version would no longer run
    // beside a live one.
    Child::Options keepStdin;
    keepStdin.closeStdin = false;
    Child running({exe.string(), "-d"}, keepStdin);
    ASSERT_TRUE(running.WaitForStdout("press any key", 60s)) << running.Stderr();

    // A directory of its own, so a core.xml from the running core cannot be taken for one that
    // --version made.
    TempDir other;
    Child version({InstallCore(other.path()).string(), "--version"});
    EXPECT_EQ(version.Wait(60s), 0) << version.Stderr();
    EXPECT_TRUE(
        std::regex_match(version.Stdout(), std::regex("vuDezova \\d+\\.\\d+\\.\\d+\\.\\d+\n")))
        << version.Stdout();
    EXPECT_EQ(version.Stderr(), "");
    EXPECT_FALSE(fs::exists(other / "core.xml"));

    // Run while the first core is still up: the usage text must come, not the refusal.
    Child help({exe.string(), "--help"});
    EXPECT_EQ(help.Wait(60s), 255);
    EXPECT_EQ(help.Stderr(), "Usage: vuDezova [-h] [--verbose] [-d]\n"
                             "  -h, --help \tshow this help message\n"
                             "  --verbose  \tgenerate verbose log messages\n"
                             "  -d, --debug\tdo not daemonize\n");
    running.CloseStdin();
    EXPECT_EQ(running.Wait(60s), 0);
}

// A second start is refused before the run mode matters and before a core
// exists, whichever mode it asks for.
TEST(SingleInstance, SecondStartIsRefusedInEitherMode) {
    TempDir dir;
    fs::path exe = InstallCore(dir.path());
    Child::Options keepStdin;
    keepStdin.closeStdin = false;
    Child first({exe.string(), "-d"}, keepStdin);
    ASSERT_TRUE(first.WaitForStdout("press any key", 60s)) << first.Stderr();

    // The first pass asks for a console run, the second for a daemon; both happen while the first
    // core waits on its open stdin.
    for (std::vector<std::string> args :
         {std::vector<std::string>{exe.string(), "-d"}, std::vector<std::string>{exe.string()}}) {
        Child second(args);
        EXPECT_NE(second.Wait(60s), 0);
        EXPECT_NE(second.Stderr().find(kAlreadyRunning), std::string::npos) << second.Stderr();
        EXPECT_EQ(second.Stdout(), "");
    }

    first.WriteStdin("\n");
    EXPECT_EQ(first.Wait(60s), 0);
    // The full text also shows that the refused starts did not disturb the first core.
    EXPECT_EQ(first.Stdout(), kConsoleText);
}

// Ctrl-C or a plain kill stop the console run as the key does: the same
// texts, the plugins closed and unloaded, exit status 0.
class ConsoleStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleStopSignal, StopsThePluginsInOrder) {
    TempDir dir;
    fs::path exe = InstallCore(dir.path());
    InstallFixture("svc_lifecycle", dir.path(), "lifecycle.so");
    Child::Options keepStdin;
    keepStdin.closeStdin = false;
    Child core({exe.string(), "-d"}, keepStdin);
    ASSERT_TRUE(core.WaitForStdout("press any key", 60s)) << core.Stderr();
    // Sent only after the prompt has appeared, so the signal meets a core that is up, not one
    // still starting.
    ASSERT_EQ(kill(core.pid(), GetParam()), 0);
    EXPECT_EQ(core.Wait(60s), 0) << core.Stderr();
    EXPECT_EQ(core.Stdout(), kConsoleText);
    // Five lines from four calls: the fixture writes "Load" on entering Load and "Loaded" before
    // leaving it. 71000 is its ID in hex.
    EXPECT_EQ(ReadFile(dir / "service-plugin.log"),
              "Load 71000\nLoaded 71000\nOpen 71000\nClose 71000\nUnload 71000\n");
}

// sigabbrev_np turns SIGINT into "INT" and SIGTERM into "TERM", which become the test name
// suffixes.
INSTANTIATE_TEST_SUITE_P(Handled, ConsoleStopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Where the process runs from, for each way of naming the executable.
struct StartCase {
    // More than a label: the test compares it with "relative" to choose the start directory, so
    // renaming that case changes what it does.
    const char* name;
    // argv[0] and the directory to start from, given the temp dir root
    std::string (*arg0)(const fs::path& root);
    bool pathHasBin;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class WorkingDirectory : public ::testing::TestWithParam<StartCase> {};

TEST_P(WorkingDirectory, IsTheExecutablesDirectory) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "elsewhere");
    fs::path exe = InstallCore(dir / "bin");
    Child::Options options;
    // "bin/vuDezova" resolves only from the root. The other cases start in "elsewhere", so a core
    // that merely kept its inherited directory would fail. Comparing with a std::string compares
    // the characters, not the pointers.
    options.cwd = GetParam().name == std::string("relative") ? dir.path() : dir / "elsewhere";
    options.closeStdin = false;
    // A name without a slash is looked up in PATH, so bin goes first there.
    if (GetParam().pathHasBin)
        options.env.push_back("PATH=" + (dir / "bin").string() + ":/usr/bin:/bin");
    Child core({GetParam().arg0(dir.path()), "-d"}, options);
    ASSERT_TRUE(core.WaitForStdout("press any key", 60s)) << core.Stderr();
    // The kernel reports a resolved path, so the expected one is made canonical too, in case the
    // temporary directory lies behind a link.
    EXPECT_EQ(CwdOf(core.pid()), fs::canonical(dir / "bin"));
    core.WriteStdin("\n");
    EXPECT_EQ(core.Wait(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    StartedBy, WorkingDirectory,
    ::testing::Values(
        StartCase{"absolute",
                  [](const fs::path& root) { return (root / "bin" / "vuDezova").string(); }, false},
        StartCase{"bareName", [](const fs::path&) { return std::string("vuDezova"); }, true},
        StartCase{"relative", [](const fs::path&) { return std::string("bin/vuDezova"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
