// The installed plugin SDK: `cmake --install` into a temporary prefix, then
// plugins built out of the tree against that prefix alone (CMake package
// and pkg-config), and the real core loading them.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace vdztest;

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command with its output in log; returns its exit status.
int Shell(const std::string& command, const fs::path& log) {
    std::string line = command + " >>" + Quote(log) + " 2>&1";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string Capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Symbols of a library: the defined dynamic ones, and whether any is a
// unique global (which would keep the library mapped after dlclose).
struct Symbols {
    std::set<std::string> exported;
    bool bUnique = false;
};

Symbols SymbolsOf(const fs::path& so) {
    Symbols s;
    std::istringstream dyn(Capture("nm -D --defined-only " + Quote(so)));
    std::string addr, type, name;
    while (dyn >> addr >> type >> name)
        s.exported.insert(name);
    std::istringstream all(Capture("nm " + Quote(so)));
    for (std::string line; std::getline(all, line);)
        if (line.find(" u ") != std::string::npos)
            s.bUnique = true;
    return s;
}

// One installed SDK for the whole suite.
class Sdk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pDir = new TempDir();
        fs::path log = Dir() / "install.log";
        s_InstallStatus = Shell(std::string(VDZ_CMAKE) + " --install " + Quote(VDZ_BUILD_DIR) +
                                    " --component sdk --prefix " + Quote(Prefix()),
                                log);
        s_InstallLog = ReadFile(log);
    }
    static void TearDownTestSuite() {
        delete s_pDir;
        s_pDir = nullptr;
    }
    void SetUp() override { ASSERT_EQ(s_InstallStatus, 0) << s_InstallLog; }

    static fs::path Dir() { return s_pDir->path(); }
    static fs::path Prefix() { return Dir() / "prefix"; }

    // Configures and builds a CMake project against the installed SDK only.
    static std::string Toolchain() {
#ifdef VDZ_TOOLCHAIN
        return "-DCMAKE_TOOLCHAIN_FILE=" + Quote(VDZ_TOOLCHAIN) + " ";
#else
        return "";
#endif
    }

    static int BuildAgainstSdk(const fs::path& source, const fs::path& build,
                               const std::string& extra, std::string& output) {
        fs::path log = build.string() + ".log";
        int status =
            Shell(std::string(VDZ_CMAKE) + " -S " + Quote(source) + " -B " + Quote(build) +
                      " -DCMAKE_BUILD_TYPE=Release" + " -DCMAKE_PREFIX_PATH=" + Quote(Prefix()) +
                      " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF " + Toolchain() + extra,
                  log);
        if (status == 0)
            status = Shell(std::string(VDZ_CMAKE) + " --build " + Quote(build) + " -j2", log);
        output = ReadFile(log);
        return status;
    }

    std::string PkgConfig(const std::string& args) {
        std::string out = Capture("PKG_CONFIG_PATH=" + Quote(Prefix() / "lib" / "pkgconfig") +
                                  " pkg-config " + args);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }

    static TempDir* s_pDir;
    static int s_InstallStatus;
    static std::string s_InstallLog;
};

TempDir* Sdk::s_pDir = nullptr;
int Sdk::s_InstallStatus = -1;
std::string Sdk::s_InstallLog;

const std::set<std::string> kHelloEntries = {"Load", "Unload", "Open", "Close", "IOCTL"};

TEST_F(Sdk, InstallsHeaderPackageAndPkgConfig) {
    for (const char* file :
         {"include/vudezova/vudezova-plugin.h", "lib/cmake/vuDezova/vuDezovaConfig.cmake",
          "lib/cmake/vuDezova/vuDezovaConfigVersion.cmake",
          "lib/cmake/vuDezova/vuDezovaTargets.cmake",
          "lib/cmake/vuDezova/vuDezovaPluginTools.cmake", "lib/cmake/vuDezova/vudezova-plugin.map",
          "lib/pkgconfig/vudezova-plugin.pc", "bin/vudezova-inspect"})
        EXPECT_TRUE(fs::is_regular_file(Prefix() / file)) << file;
    // The component holds the SDK only: no core, no core sources.
    EXPECT_FALSE(fs::exists(Prefix() / "lib" / "vudezova" / "vuDezova"));

    EXPECT_EQ(fs::weakly_canonical(PkgConfig("--variable=plugindir vudezova-plugin")),
              fs::weakly_canonical(Prefix() / "lib" / "vudezova" / "plugins"));
    EXPECT_EQ(fs::weakly_canonical(PkgConfig("--variable=includedir vudezova-plugin")),
              fs::weakly_canonical(Prefix() / "include" / "vudezova"));
    EXPECT_EQ(PkgConfig("--modversion vudezova-plugin"), "1.0.0.0");
}

// The version file accepts the same major version and refuses another.
TEST_F(Sdk, PackageVersionIsChecked) {
    struct Case {
        const char* version;
        bool bFound;
    } cases[] = {{"1.0", true}, {"2.0", false}};
    for (const Case& c : cases) {
        std::string out;
        int status = BuildAgainstSdk(VDZ_SOURCE_DIR "/tests/sdk/hello",
                                     Dir() / (std::string("version-") + c.version),
                                     std::string("-DHELLO_SDK_VERSION=") + c.version, out);
        EXPECT_EQ(status == 0, c.bFound) << c.version << "\n" << out;
    }
}

// A plugin built with the CMake package and one built with pkg-config flags
// alone export just their entry points and are loaded, opened, notified,
// closed and unloaded by the real core.
TEST_F(Sdk, OutOfTreePluginsLoadInTheCore) {
    std::string out;
    fs::path cmakeBuild = Dir() / "hello-cmake";
    ASSERT_EQ(BuildAgainstSdk(VDZ_SOURCE_DIR "/tests/sdk/hello", cmakeBuild, "", out), 0) << out;
    fs::path cmakeSo = cmakeBuild / "hello.so";
    ASSERT_TRUE(fs::exists(cmakeSo)) << out;

    fs::path pcSo = Dir() / "hello-pc.so";
    std::string cc = std::string(VDZ_C_COMPILER) + " -std=c11 -DHELLO_ID=0x00090002u " +
                     PkgConfig("--cflags vudezova-plugin") + " " +
                     PkgConfig("--variable=plugin_cflags vudezova-plugin") + " " +
                     Quote(VDZ_SOURCE_DIR "/tests/sdk/hello/hello.c") + " " +
                     PkgConfig("--variable=plugin_ldflags vudezova-plugin") + " -o " + Quote(pcSo);
    fs::path ccLog = Dir() / "hello-pc.log";
    ASSERT_EQ(Shell(cc, ccLog), 0) << cc << "\n" << ReadFile(ccLog);

    for (const fs::path& so : {cmakeSo, pcSo}) {
        Symbols s = SymbolsOf(so);
        EXPECT_EQ(s.exported, kHelloEntries) << so;
        EXPECT_FALSE(s.bUnique) << so;
    }

    TempDir run;
    fs::path exe = InstallCore(run.path());
    fs::create_directories(run / "plugins");
    fs::copy_file(cmakeSo, run / "plugins" / "hello.so");
    fs::copy_file(pcSo, run / "plugins" / "hello-pc.so");
    Child core({exe.string(), "-d"}); // stdin at end of file: start, then stop
    ASSERT_EQ(core.Wait(std::chrono::seconds(60)), 0) << core.Stdout() << core.Stderr();

    std::string inventory = ReadFile(run / "plugins.xml");
    EXPECT_NE(inventory.find("ID=\"589825\" Filename=\"hello.so\" Opened=\"1\" OpenCode=\"0\""),
              std::string::npos)
        << inventory;
    EXPECT_NE(inventory.find("ID=\"589826\" Filename=\"hello-pc.so\" Opened=\"1\" OpenCode=\"0\""),
              std::string::npos)
        << inventory;
    // The inventory always reaches it; the settings broadcast may come too,
    // or may be too late for a core that stops at once.
    for (const char* log : {"hello-00090001.log", "hello-00090002.log"}) {
        std::string text = ReadFile(run / log);
        EXPECT_TRUE(text == "Load\nOpen\nIOCTL 2\nClose\nUnload\n" ||
                    text == "Load\nOpen\nIOCTL 2\nIOCTL 2\nClose\nUnload\n")
            << log << ":\n"
            << text;
    }
}

// The README's first plugin, word for word, built with pkg-config's flags by
// every C compiler at hand, loads into the real core without a log line of
// its own or a missing entry point.
TEST_F(Sdk, TheReadmesFirstPluginLoadsCleanly) {
    const std::string readme = ReadFile(VDZ_SOURCE_DIR "/README.md");
    const size_t begin = readme.find("/* hello.c */");
    ASSERT_NE(begin, std::string::npos);
    const size_t end = readme.find("```", begin);
    ASSERT_NE(end, std::string::npos);
    WriteFile(Dir() / "readme-hello.c", readme.substr(begin, end - begin));

    std::vector<std::string> compilers = {VDZ_C_COMPILER};
    if (std::string(VDZ_CLANG) != "")
        compilers.push_back(VDZ_CLANG);
    for (size_t i = 0; i < compilers.size(); ++i) {
        SCOPED_TRACE(compilers[i]);
        const fs::path so = Dir() / ("readme-hello-" + std::to_string(i) + ".so");
        const std::string cc = compilers[i] + " -std=c11 -Wall -Wextra -Werror " +
                               PkgConfig("--cflags vudezova-plugin") + " " +
                               PkgConfig("--variable=plugin_cflags vudezova-plugin") + " " +
                               Quote(Dir() / "readme-hello.c") + " " +
                               PkgConfig("--variable=plugin_ldflags vudezova-plugin") + " -o " +
                               Quote(so);
        const fs::path log = Dir() / ("readme-hello-" + std::to_string(i) + ".log");
        ASSERT_EQ(Shell(cc, log), 0) << cc << "\n" << ReadFile(log);
        EXPECT_EQ(SymbolsOf(so).exported.size(), 8u);

        TempDir run;
        const fs::path exe = InstallCore(run.path());
        fs::create_directories(run / "plugins");
        fs::copy_file(so, run / "plugins" / "hello.so");
        Child core({exe.string(), "-d"});
        ASSERT_EQ(core.Wait(std::chrono::seconds(60)), 0) << core.Stderr();
        EXPECT_EQ(core.Stderr(), "");
        EXPECT_NE(
            ReadFile(run / "plugins.xml").find("Filename=\"hello.so\" Opened=\"1\" OpenCode=\"0\""),
            std::string::npos);
    }
}

// A plugin replaced while the core has it loaded, by the SDK's install rule
// and by the install script: each writes a new file and renames it over,
// so the running core goes on with the old one and stops in order.
TEST_F(Sdk, ReplacingALoadedPluginLeavesTheRunningCoreWhole) {
    TempDir run;
    const fs::path plugins = run / "plugins";
    fs::create_directories(plugins);
    std::string out;
    const fs::path build = Dir() / "hello-replace";
    ASSERT_EQ(BuildAgainstSdk(VDZ_SOURCE_DIR "/tests/sdk/hello", build,
                              "-DHELLO_PLUGIN_DIR=" + Quote(plugins), out),
              0)
        << out;
    const fs::path installLog = Dir() / "hello-replace-install.log";
    const std::string install = std::string(VDZ_CMAKE) + " --install " + Quote(build);
    ASSERT_EQ(Shell(install, installLog), 0) << ReadFile(installLog);

    const fs::path exe = InstallCore(run.path());
    Child::Options keepStdin;
    keepStdin.closeStdin = false;
    Child core({exe.string(), "-d"}, keepStdin);
    ASSERT_TRUE(core.WaitForStdout("press any key", std::chrono::seconds(60))) << core.Stderr();

    const fs::path fresh = Dir() / "fresh" / "hello.so";
    fs::create_directories(fresh.parent_path());
    fs::copy_file(build / "hello.so", fresh, fs::copy_options::overwrite_existing);
    const std::string script = "sh " + Quote(VDZ_SOURCE_DIR "/scripts/install-plugin.sh") + " " +
                               Quote(fresh) + " " + Quote(plugins);
    for (const std::string& replace : {install, script}) {
        SCOPED_TRACE(replace);
        struct stat old {};
        ASSERT_EQ(stat((plugins / "hello.so").c_str(), &old), 0);
        ASSERT_EQ(Shell(replace, installLog), 0) << ReadFile(installLog);
        struct stat now {};
        ASSERT_EQ(stat((plugins / "hello.so").c_str(), &now), 0);
        EXPECT_NE(now.st_ino, old.st_ino) << "written in place";
        EXPECT_EQ(now.st_mode & 0777, 0644u);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(plugins))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"hello.so"}) << "a temporary file was left";
    }

    core.CloseStdin();
    ASSERT_EQ(core.Wait(std::chrono::seconds(60)), 0) << core.Stderr();
    const std::string calls = ReadFile(run / "hello-00090001.log");
    EXPECT_NE(calls.find("Close\nUnload\n"), std::string::npos) << calls;
}

// The installed inspector loads one file on its own and says what the core
// makes of it: why it is refused, or what its Load gave and what it lacks.
TEST_F(Sdk, TheInspectorTellsWhatLoadGivesAndWhyAFileIsRefused) {
    const fs::path garbage = Dir() / "text.so";
    WriteFile(garbage, "not a library\n");
    const fs::path truncated = Dir() / "truncated.so";
    const std::string whole = ReadFile(FixtureDir() / "fx_fixed.so");
    WriteFile(truncated, whole.substr(0, vdztest::LoadedEnd(whole) - 1));
    struct Case {
        fs::path file;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {FixtureDir() / "fx_fixed.so",
         0,
         {"entry points: Load Unload Open Close IOCTL", "missing entry points: Read Write Seek",
          "Load returned 0 error 0", "ID 0x00010001", "masks[6] EVT_LOG 0x00000000: none",
          "accepted",
          "note: the core logs an error for the missing Seek; export "
          "VDZ_PLUGIN_NOOP(Seek) if it is not needed"}},
        {FixtureDir() / "app_bysymbol.so",
         0,
         {"posted from Load: classes 0x40 type 0x01000002 source 0x00077001 length 16: posted by "
          "symbol",
          "masks[6] EVT_LOG 0xFFFFFFFF: every type", "wantsWriteEvents 1", "accepted"}},
        {FixtureDir() / "fx_onlyload.so",
         0,
         {"wantsWorkerThread 1",
          "note: wantsWorkerThread without IOCTL: no worker thread is started"}},
        {FixtureDir() / "fx_loaderror.so",
         1,
         {"Load returned 0 error 22", "refused: Load returned 0 error 22"}},
        {FixtureDir() / "fx_noload.so", 1, {"refused: no Load entry point"}},
        {FixtureDir() / "fx_undefined.so",
         1,
         {"undefined symbol: vdz_fixture_function_nobody_defines"}},
        {garbage, 1, {"refused: not loadable: not an ELF object"}},
        {truncated, 1, {"refused: not loadable: "}},
    };
    // Through Child, which runs a cross-built tool under the emulator.
    const std::string tool = (Prefix() / "bin" / "vudezova-inspect").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        Child inspect({tool, c.file.string()});
        EXPECT_EQ(inspect.Wait(std::chrono::seconds(30)), c.status) << inspect.Stderr();
        const std::string report = inspect.Stdout();
        EXPECT_EQ(report.rfind("file: " + c.file.string() + "\n", 0), 0u) << report;
        for (const std::string& line : c.lines)
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
    Child usage({tool});
    EXPECT_EQ(usage.Wait(std::chrono::seconds(30)), 2);
}

// The sample tree builds out of the tree against the installed SDK, and
// every sample exports its entry points only.
TEST_F(Sdk, SamplesBuildOutOfTree) {
    std::string out;
    fs::path build = Dir() / "samples";
    ASSERT_EQ(BuildAgainstSdk(VDZ_SOURCE_DIR "/samples", build, "", out), 0) << out;
    // Every sample exports all eight, so that the core logs no missing one.
    const std::set<std::string> all = {"Load", "Unload", "Open", "Close",
                                       "Read", "Write",  "Seek", "IOCTL"};
    for (const char* name : {"camera", "recorder", "playback", "client", "console", "tracer"}) {
        fs::path so = build / "plugins" / (std::string(name) + ".so");
        ASSERT_TRUE(fs::exists(so)) << so << "\n" << out;
        Symbols s = SymbolsOf(so);
        EXPECT_EQ(s.exported, all) << name;
        EXPECT_FALSE(s.bUnique) << name;
    }
}

} // namespace
