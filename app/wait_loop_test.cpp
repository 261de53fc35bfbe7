// The daemon's wait for a stop signal, driven in a forked process of the
// test's own with libdaemon's real signal pipe: which signals end it, what
// it logs, and that neither an interrupted wait nor a descriptor number at
// or above FD_SETSIZE disturbs it.
#include "app/daemon.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <libdaemon/dsignal.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

using namespace vdztest;
using namespace std::chrono_literals;

namespace {

// Writes "level|text\n" for each framework message to a descriptor.
class CPipeLog : public wxLog {
public:
    explicit CPipeLog(int fd) : m_Fd(fd) {}

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        const std::string line = std::to_string(level) + "|" + msg.utf8_string() + "\n";
        if (write(m_Fd, line.data(), line.size()) < 0) {
        }
    }

private:
    int m_Fd;
};

void NoOp(int) {}

// What the forked process does to its signal pipe before it waits.
enum class PipeSetup { Low, AboveSetSize, WriteEndClosed, ReadEndClosed };
void PrintTo(PipeSetup setup, std::ostream* os) {
    const char* names[] = {"Low", "AboveSetSize", "WriteEndClosed", "ReadEndClosed"};
    *os << names[static_cast<int>(setup)];
}

// The process that waits. It reports "fd N" when it is about to wait, then
// its log lines; it exits 0 when the wait returns.
class Waiter {
public:
    explicit Waiter(PipeSetup setup) {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        m_Pid = fork();
        if (m_Pid == 0) {
            // Ends with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(out[0]);
            Run(setup, out[1]);
        }
        close(out[1]);
        m_Out = out[0];
    }
    ~Waiter() {
        if (m_Pid > 0 && !m_bReaped) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        close(m_Out);
    }
    pid_t pid() const { return m_Pid; }

    // The next line the process wrote, or "" after timeout or its end.
    std::string NextLine(std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t nl = m_Text.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_Text.substr(0, nl);
                m_Text.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p = {m_Out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buf[512];
            const ssize_t n = read(m_Out, buf, sizeof buf);
            if (n <= 0)
                return "";
            m_Text.append(buf, static_cast<size_t>(n));
        }
    }
    int WaitExit(std::chrono::milliseconds timeout = 30s) {
        int status = 0;
        pid_t r = 0;
        WaitUntil([&] { return (r = waitpid(m_Pid, &status, WNOHANG)) != 0; }, timeout);
        if (r != m_Pid)
            return -1;
        m_bReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits until the process sleeps (in its wait, once it has reported).
    bool Sleeping() {
        return WaitUntil([&] {
            const std::string stat = ReadFile("/proc/" + std::to_string(m_Pid) + "/stat");
            const size_t close = stat.rfind(')');
            return close != std::string::npos && stat.compare(close + 2, 1, "S") == 0;
        });
    }

private:
    [[noreturn]] static void Run(PipeSetup setup, int out) {
        wxLog::SetActiveTarget(new CPipeLog(out));
        struct sigaction sa {};
        sa.sa_handler = NoOp; // no SA_RESTART: interrupts the wait
        sigaction(SIGUSR1, &sa, nullptr);
        if (setup == PipeSetup::AboveSetSize) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = FD_SETSIZE + 64;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(90);
            const int null = open("/dev/null", O_RDONLY);
            for (int fd = 0; fd < FD_SETSIZE + 8; ++fd)
                if (fcntl(fd, F_GETFD) == -1)
                    dup2(null, fd);
        }
        // SIGUSR2 too, to see what the wait does with a signal it does not handle.
        if (daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, SIGUSR2, 0) < 0)
            _exit(91);
        const int fd = daemon_signal_fd();
        if (setup == PipeSetup::ReadEndClosed)
            close(fd);
        if (setup == PipeSetup::WriteEndClosed)
            close(WriteEndOf(fd));
        const std::string ready = "fd " + std::to_string(fd) + "\n";
        if (write(out, ready.data(), ready.size()) < 0)
            _exit(92);
        ox::WaitForStopSignal();
        _exit(0);
    }
    // The other descriptor of the same pipe.
    static int WriteEndOf(int readEnd) {
        std::error_code ec;
        const fs::path self = "/proc/self/fd";
        const fs::path inode = fs::read_symlink(self / std::to_string(readEnd), ec);
        for (int fd = 0; fd < 4096; ++fd)
            if (fd != readEnd && fs::read_symlink(self / std::to_string(fd), ec) == inode)
                return fd;
        return -1;
    }

    pid_t m_Pid = -1;
    int m_Out = -1;
    bool m_bReaped = false;
    std::string m_Text;
};

int FdOf(const std::string& ready) {
    return ready.rfind("fd ", 0) == 0 ? std::stoi(ready.substr(3)) : -1;
}

TEST(StopSignals, AreInterruptTerminateAndQuit) {
    for (int sig = 1; sig < 32; ++sig)
        EXPECT_EQ(ox::IsStopSignal(sig), sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) << sig;
    EXPECT_FALSE(ox::IsStopSignal(0));
    EXPECT_FALSE(ox::IsStopSignal(-1));
    EXPECT_FALSE(ox::IsStopSignal(15 + 32)); // the mask's bit 15 again, were it not bounded
}

class WaitLoop : public ::testing::TestWithParam<PipeSetup> {};

// An interrupted wait starts a new pass without a word, a signal that is
// not a stop signal is logged as a warning, and a stop signal ends it.
TEST_P(WaitLoop, GoesOnUntilAStopSignal) {
    Waiter waiter(GetParam());
    const int fd = FdOf(waiter.NextLine());
    ASSERT_GE(fd, 0);
    if (GetParam() == PipeSetup::AboveSetSize) {
        EXPECT_GE(fd, FD_SETSIZE);
    }
    ASSERT_TRUE(waiter.Sleeping());

    kill(waiter.pid(), SIGUSR1);
    kill(waiter.pid(), SIGUSR2);
    EXPECT_EQ(waiter.NextLine(),
              std::to_string(wxLOG_Warning) + "|Received signal 12 but did nothing with it.");
    ASSERT_TRUE(waiter.Sleeping());
    kill(waiter.pid(), SIGTERM);
    EXPECT_EQ(waiter.NextLine(), std::to_string(wxLOG_Message) + "|Received signal 15, Exiting...");
    EXPECT_EQ(waiter.WaitExit(), 0);
    EXPECT_EQ(waiter.NextLine(1s), "") << "nothing after the stop signal";
}

INSTANTIATE_TEST_SUITE_P(SignalPipe, WaitLoop,
                         ::testing::Values(PipeSetup::Low, PipeSetup::AboveSetSize),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// A broken pipe ends the wait with the failure logged as a system error,
// instead of a spin or a wait that never ends.
TEST(WaitLoopFailure, EndsTheWait) {
    const struct {
        PipeSetup setup;
        std::string line;
    } cases[] = {
        {PipeSetup::ReadEndClosed,
         std::to_string(wxLOG_Error) + "|select() failed. (error 9: Bad file descriptor)"},
        {PipeSetup::WriteEndClosed, std::to_string(wxLOG_Error) + "|daemon_signal_next() failed."},
    };
    for (const auto& c : cases) {
        Waiter waiter(c.setup);
        ASSERT_GE(FdOf(waiter.NextLine()), 0);
        const std::string line = waiter.NextLine();
        EXPECT_EQ(line.substr(0, c.line.size()), c.line) << line;
        EXPECT_EQ(waiter.WaitExit(), 0);
    }
}

} // namespace
