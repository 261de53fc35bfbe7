// The real executable in the daemon run, started without -d from a
// temporary directory with fixture plugins, its system-log entries read from
// /dev/log. The test process is a subreaper, so each background process
// becomes its child: every one is ended and reaped by its own PID.
#include "host/version.h"
#include "logsocket.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace vdztest;
using namespace std::chrono_literals;

namespace {

// libdaemon's default for the identity (/var/run links to /run).
const fs::path kPidFile = "/run/ruvedudivo.pid";
const std::string kIdentity = "ruvedudivo";
const std::string kTimeout1 = "Timeout waiting for service to signal that it is running.";
const std::string kTimeout2 =
    "Please verify that the service is responding by connecting to it with a client.";

std::string Started() { return std::string("Successfully started version ") + ox::GetVersion(); }

pid_t ReadPidFile() {
    if (!fs::exists(kPidFile))
        return -1;
    try {
        return static_cast<pid_t>(std::stol(ReadFile(kPidFile)));
    } catch (...) {
        return -1;
    }
}

// The exit status of a child, or -1 if it is still running after timeout.
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    pid_t r = 0;
    WaitUntil([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; }, timeout);
    if (r != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

std::string ProcStatusField(pid_t pid, const std::string& field) {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(field + ":\t");
    if (at == std::string::npos)
        return "";
    at += field.size() + 2;
    return status.substr(at, status.find('\n', at) - at);
}

// Children of this process that run the executable at exe.
std::vector<pid_t> ChildrenRunning(const fs::path& exe) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        std::error_code ec;
        if (ProcStatusField(pid, "PPid") == std::to_string(getpid()) &&
            fs::read_symlink(entry.path() / "exe", ec) == exe)
            found.push_back(pid);
    }
    return found;
}

// Whether a live process holds the single-instance guard.
bool GuardHeld() {
    const std::string holder = ReadFile("/tmp/vuDezova");
    return !holder.empty() && kill(static_cast<pid_t>(std::atol(holder.c_str())), 0) == 0;
}

class DaemonRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getuid(), 0u) << "the daemon run writes its PID file under /run";
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
#if defined(__arm__)
            GTEST_SKIP() << "the emulator cannot adopt the daemon's background process";
#else
            FAIL() << "cannot adopt the daemon's background process";
#endif
        }
        ASSERT_FALSE(fs::exists(kPidFile)) << "a daemon is running: " << ReadFile(kPidFile);
        m_Exe = InstallCore(m_Dir.path());
        InstallFixture("svc_lifecycle", m_Dir.path(), "lifecycle.so");
    }

    void TearDown() override {
        // Whatever a failed test left running: kill and reap each by PID.
        for (pid_t pid : ChildrenRunning(m_Exe)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        const pid_t left = ReadPidFile();
        if (left > 0 && kill(left, 0) != 0)
            fs::remove(kPidFile);
    }

    // Starts the daemon run and waits for the invoking process to end.
    int StartDaemon(std::string* stderrText = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
        // Another checkout's tests on the same machine may hold the guard
        // for a while; within one test run LOCK keeps everyone else away.
        WaitUntil([] { return !GuardHeld(); }, 120s);
        Child invoking({m_Exe.string()});
        const int status = invoking.Wait(timeout);
        if (stderrText)
            *stderrText = invoking.Stderr();
        return status;
    }

    // The system-log entries of one process, in order.
    std::vector<LogEntry> EntriesOf(pid_t pid) {
        std::vector<LogEntry> of;
        for (const LogEntry& e : m_Log.Entries())
            if (e.pid == pid)
                of.push_back(e);
        return of;
    }
    std::vector<std::string> TextsOf(pid_t pid) {
        std::vector<std::string> texts;
        for (const LogEntry& e : EntriesOf(pid))
            texts.push_back(e.text);
        return texts;
    }
    // Waits until the process logged text; returns the entry.
    std::optional<LogEntry> WaitForText(pid_t pid, const std::string& text,
                                        std::chrono::milliseconds timeout = 60s) {
        return m_Log.WaitFor([&](const LogEntry& e) { return e.pid == pid && e.text == text; },
                             timeout);
    }

    std::string PluginLog() { return ReadFile(m_Dir / "service-plugin.log"); }

    // Starts a daemon that must come up; returns its PID (from its PID file).
    pid_t StartRunning() {
        std::string err;
        const int status = StartDaemon(&err);
        EXPECT_EQ(status, 0) << err << m_Log.Dump();
        const pid_t pid = ReadPidFile();
        EXPECT_GT(pid, 0);
        return pid;
    }

    LogSocket m_Log;
    TempDir m_Dir;
    fs::path m_Exe;
};

class StopSignal : public DaemonRun, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, StopsThePluginsInOrder) {
    const int sig = GetParam();
    std::string err;
    ASSERT_EQ(StartDaemon(&err), 0) << err << m_Log.Dump();
    EXPECT_EQ(err, "");

    // The background process had reported before the invoking one ended.
    const pid_t pid = ReadPidFile();
    ASSERT_GT(pid, 0);
    auto started = m_Log.Find([](const LogEntry& e) { return e.text == Started(); });
    ASSERT_TRUE(started) << m_Log.Dump();
    EXPECT_EQ(started->pid, pid) << "the PID file names the background process";
    EXPECT_EQ(started->ident, kIdentity);
    EXPECT_EQ(started->facility, LOG_DAEMON);
    EXPECT_EQ(started->priority, LOG_INFO);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), m_Exe);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
              fs::canonical(m_Dir.path()));
    EXPECT_EQ(ProcStatusField(pid, "Umask"), "0022");
    EXPECT_EQ(PluginLog(), "Load 71000\nLoaded 71000\nOpen 71000\n");

    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(WaitForExit(pid, 60s), 0);
    const std::vector<std::string> after = {
        Started(), "Received signal " + std::to_string(sig) + ", Exiting...", "Done"};
    EXPECT_EQ(TextsOf(pid), after) << m_Log.Dump();
    for (const LogEntry& e : EntriesOf(pid)) {
        EXPECT_EQ(e.priority, LOG_INFO) << e.raw;
        EXPECT_EQ(e.ident, kIdentity) << e.raw;
    }
    EXPECT_FALSE(fs::exists(kPidFile));
    EXPECT_EQ(PluginLog(), "Load 71000\nLoaded 71000\nOpen 71000\nClose 71000\nUnload 71000\n");
}

INSTANTIATE_TEST_SUITE_P(Handled, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// SIGHUP is no stop signal: the daemon goes on as before, and a stop signal
// afterwards still stops it in order.
TEST_F(DaemonRun, HangupStopsNothing) {
    const pid_t pid = StartRunning();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_FALSE(WaitUntil([&] { return !Running(pid); }, 1s)) << "SIGHUP ended the daemon";
    EXPECT_EQ(ReadPidFile(), pid);
    EXPECT_EQ(TextsOf(pid), std::vector<std::string>{Started()});
    EXPECT_EQ(PluginLog().find("Close"), std::string::npos);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(pid, 60s), 0);
    const std::vector<std::string> texts = {Started(), "Received signal 15, Exiting...", "Done"};
    EXPECT_EQ(TextsOf(pid), texts) << m_Log.Dump();
    EXPECT_FALSE(fs::exists(kPidFile));
}

const fs::path kGuard = "/tmp/vuDezova";
const std::string kAlreadyRunning = "vuDezova is already running.  Stop vuDezova first.";

pid_t GuardPid() { return static_cast<pid_t>(std::atol(ReadFile(kGuard).c_str())); }

// A start that must be refused before any core exists, in either mode.
void ExpectRefused(const fs::path& exe, const std::vector<std::string>& args, const char* why) {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child start(argv);
    EXPECT_NE(start.Wait(60s), 0) << why;
    EXPECT_NE(start.Stderr().find(kAlreadyRunning), std::string::npos) << why << start.Stderr();
    EXPECT_EQ(start.Stdout(), "") << why;
}

// One core per machine: the background process holds the single-instance
// guard for as long as it runs, and its PID file marks it too. Both sides
// of a stop leave what another core made alone.
TEST_F(DaemonRun, OneCorePerMachineWhicheverWayItStarted) {
    const pid_t first = StartRunning();
    ASSERT_GT(first, 0);
    EXPECT_EQ(GuardPid(), first) << "the guard went with the invoking process";
    ExpectRefused(m_Exe, {"-d"}, "console run beside a daemon");
    ExpectRefused(m_Exe, {}, "second daemon");
    EXPECT_TRUE(ChildrenRunning(m_Exe) == std::vector<pid_t>{first}) << "no second core";

    // The guard removed by hand: the PID file still names a live daemon.
    ASSERT_TRUE(fs::remove(kGuard));
    ExpectRefused(m_Exe, {"-d"}, "console run, guard removed");
    EXPECT_FALSE(fs::exists(kGuard)) << "the refused start leaves nothing behind";

    // Both removed: nothing marks the first any more, and a second daemon
    // starts. The first one's stop leaves the second's files alone.
    ASSERT_TRUE(fs::remove(kPidFile));
    const pid_t second = StartRunning();
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first);
    EXPECT_EQ(GuardPid(), second);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(first, 60s), 0);
    EXPECT_TRUE(WaitForText(first, "Done", 1s)) << m_Log.Dump();
    EXPECT_EQ(ReadPidFile(), second) << "the first daemon removed the second's PID file";
    ASSERT_TRUE(fs::exists(kGuard)) << "the first daemon removed the second's guard";
    EXPECT_EQ(GuardPid(), second);

    ASSERT_EQ(kill(second, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(second, 60s), 0);
    EXPECT_FALSE(fs::exists(kPidFile));
    EXPECT_FALSE(fs::exists(kGuard));
}

// A console run holds the guard: a daemon start is refused and its
// invoking process leaves the console's guard in place.
TEST_F(DaemonRun, DaemonStartBesideAConsoleRunIsRefused) {
    WaitUntil([] { return !GuardHeld(); }, 120s);
    Child::Options keepStdin;
    keepStdin.closeStdin = false;
    Child console({m_Exe.string(), "-d"}, keepStdin);
    ASSERT_TRUE(console.WaitForStdout("press any key", 60s)) << console.Stderr();
    ExpectRefused(m_Exe, {}, "daemon beside a console run");
    EXPECT_EQ(GuardPid(), console.pid());
    EXPECT_FALSE(fs::exists(kPidFile));
    console.WriteStdin("\n");
    EXPECT_EQ(console.Wait(60s), 0);
    EXPECT_FALSE(fs::exists(kGuard));
}

// A PID file that a dead daemon left keeps a new one from starting: the
// background process cannot create its own, shuts down without entering its
// wait loop, and leaves the old file in place. Nothing else runs, so the
// guard is free again afterwards.
TEST_F(DaemonRun, LeftOverPidFileRefusesTheStart) {
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    WriteFile(kPidFile, std::to_string(dead) + "\n");

    std::string err;
    EXPECT_EQ(StartDaemon(&err), 1);
    EXPECT_NE(err.find("Daemon returned 1"), std::string::npos) << err;

    auto refused = m_Log.Find(
        [&](const LogEntry& e) { return e.text.rfind("Could not create PID file", 0) == 0; });
    ASSERT_TRUE(refused) << m_Log.Dump();
    EXPECT_EQ(refused->text, "Could not create PID file (error 17: File exists)");
    EXPECT_EQ(refused->priority, LOG_ERR);
    EXPECT_EQ(refused->facility, LOG_DAEMON);
    const pid_t background = refused->pid;
    EXPECT_EQ(WaitForExit(background, 60s), 0);
    const std::vector<std::string> texts = TextsOf(background);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Done");
    for (const LogEntry& e : EntriesOf(background)) {
        EXPECT_EQ(e.ident, kIdentity) << e.raw;
        EXPECT_NE(e.text, Started());
        EXPECT_EQ(e.text.find("Received signal"), std::string::npos) << e.raw;
    }
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(dead) + "\n");
    EXPECT_EQ(PluginLog(), "") << "no core started";
    EXPECT_TRUE(WaitUntil([] { return !GuardHeld(); }, 5s)) << ReadFile(kGuard);
    fs::remove(kPidFile);
}

// What plugin loading reports goes to the system log at its level, file
// names with "%" in them as they are.
TEST_F(DaemonRun, LoadingReportsReachTheSystemLog) {
    InstallFixture("svc_failed_load", m_Dir.path(), "50%n%s.so");
    InstallFixture("svc_lifecycle", m_Dir.path(), "twin%d.so");
    const pid_t pid = StartRunning();
    ASSERT_GT(pid, 0);
    auto failed = WaitForText(pid, "plugin 50%n%s.so load returned 7 error 0", 1s);
    ASSERT_TRUE(failed) << m_Log.Dump();
    EXPECT_EQ(failed->priority, LOG_ERR);
    auto twin = WaitForText(pid, "plugin twin%d.so ID 0x00071000 already loaded", 1s);
    ASSERT_TRUE(twin) << m_Log.Dump();
    EXPECT_EQ(twin->priority, LOG_WARNING);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(pid, 60s), 0);
}

// A core start longer than the invoking process waits: it gives up with
// 255, and the background process finishes starting and keeps running.
TEST_F(DaemonRun, StartLongerThanTheWait) {
    InstallFixture("svc_slow_load", m_Dir.path(), "slow.so");
    std::string err;
    EXPECT_EQ(StartDaemon(&err, 150s), 255);
    const size_t first = err.find(kTimeout1);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(kTimeout2, first), std::string::npos) << err;
    EXPECT_EQ(err.find("Daemon returned"), std::string::npos) << err;

    const pid_t pid = ReadPidFile();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForText(pid, Started(), 120s)) << m_Log.Dump();
    EXPECT_TRUE(Running(pid));
    EXPECT_NE(PluginLog().find("Loaded 71001"), std::string::npos);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(pid, 60s), 0);
    EXPECT_TRUE(WaitForText(pid, "Done", 1s)) << m_Log.Dump();
    EXPECT_FALSE(fs::exists(kPidFile));
}

} // namespace
