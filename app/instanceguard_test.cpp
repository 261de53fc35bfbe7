// The single-instance file in a directory of the test's own: who holds it,
// what a start finds left behind, and which file an ending process removes.
#include "app/instanceguard.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vdztest;

namespace {

// The PID of a process that has ended and been reaped.
pid_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A process that lives until the object goes.
class Sleeper {
public:
    Sleeper() : m_Pid(fork()) {
        if (m_Pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~Sleeper() {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
    pid_t pid() const { return m_Pid; }

private:
    pid_t m_Pid;
};

std::string PidText(pid_t pid) { return std::to_string(pid) + '\0'; }

void WriteGuard(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    WriteFile(path, text);
    chmod(path.c_str(), mode);
}

TEST(InstanceGuard, TakesAFreeGuardAndRemovesItAtTheEnd) {
    TempDir dir;
    {
        CInstanceGuard guard("core", dir.path().c_str());
        EXPECT_FALSE(guard.IsAnotherRunning());
        EXPECT_EQ(ReadFile(dir / "core"), PidText(getpid()));
        EXPECT_EQ(fs::status(dir / "core").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        CInstanceGuard second("core", dir.path().c_str());
        EXPECT_FALSE(second.IsAnotherRunning()) << "the holder is this very process";
    }
    EXPECT_FALSE(fs::exists(dir / "core"));
}

// What a start finds in place of the guard: held, or left over, or a file
// it must not trust.
struct FoundCase {
    const char* name;
    bool live; // the file names a live process (else one that has ended)
    mode_t mode;
    bool held;  // the start is refused
    bool taken; // the start holds the guard afterwards
};

class FoundGuard : public ::testing::TestWithParam<FoundCase> {};

TEST_P(FoundGuard, DecidesByTheProcessItNames) {
    const FoundCase& c = GetParam();
    TempDir dir;
    Sleeper other;
    const std::string text = PidText(c.live ? other.pid() : DeadPid());
    WriteGuard(dir / "core", text, c.mode);
    {
        CInstanceGuard guard("core", dir.path().c_str());
        EXPECT_EQ(guard.IsAnotherRunning(), c.held);
        EXPECT_EQ(guard.IsForeign(), c.mode != 0600);
        EXPECT_EQ(ReadFile(dir / "core"), c.taken ? PidText(getpid()) : text);
    }
    EXPECT_EQ(fs::exists(dir / "core"), !c.taken) << "only a guard it took is removed";
}

INSTANTIATE_TEST_SUITE_P(Cases, FoundGuard,
                         ::testing::Values(FoundCase{"held", true, 0600, true, false},
                                           FoundCase{"leftOver", false, 0600, false, true},
                                           FoundCase{"foreignMode", true, 0644, false, false},
                                           FoundCase{"foreignModeLeftOver", false, 0666, false,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever stands in the guard's place that a core of this user did not
// make: the start is refused, the thing is neither followed nor touched, and
// the guard's end leaves it as it was.
TEST(InstanceGuard, RefusesAGuardFileItCannotTrust) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& guard, const fs::path& aside)> make;
    };
    const Case cases[] = {
        {"another user's file",
         [](const fs::path& guard, const fs::path&) {
             WriteGuard(guard, PidText(DeadPid()));
             ASSERT_EQ(chown(guard.c_str(), 65534, 65534), 0) << "chown needs root";
         }},
        {"our file of mode 0644",
         [](const fs::path& guard, const fs::path&) {
             WriteGuard(guard, PidText(DeadPid()), 0644);
         }},
        {"a link to our own guard file",
         [](const fs::path& guard, const fs::path& aside) {
             WriteGuard(aside, PidText(DeadPid()));
             fs::create_symlink(aside, guard);
         }},
        {"a link to nothing",
         [](const fs::path& guard, const fs::path& aside) { fs::create_symlink(aside, guard); }},
        {"a directory",
         [](const fs::path& guard, const fs::path&) { fs::create_directory(guard); }},
        {"a FIFO",
         [](const fs::path& guard, const fs::path&) { ASSERT_EQ(mkfifo(guard.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() != 0 && std::string(c.name) == "another user's file")
            continue; // only root can give a file away
        TempDir dir;
        const fs::path guard = dir / "core", aside = dir / "aside";
        c.make(guard, aside);
        const auto before = fs::symlink_status(guard).type();
        const std::string asideBefore = fs::exists(aside) ? ReadFile(aside) : "";
        {
            CInstanceGuard taken("core", dir.path().c_str());
            EXPECT_TRUE(taken.IsForeign());
            EXPECT_FALSE(taken.IsAnotherRunning());
            taken.HandOver(getpid());
        }
        EXPECT_EQ(fs::symlink_status(guard).type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_NE(ReadFile(guard), PidText(getpid()));
        }
        EXPECT_EQ(fs::exists(aside) ? ReadFile(aside) : "", asideBefore) << "a link was followed";
    }
}

TEST(InstanceGuard, GarbageIsLeftOverAndTakenOver) {
    for (const std::string garbage : {"", "abc", "-5", "12x", "99999999999"}) {
        TempDir dir;
        WriteGuard(dir / "core", garbage);
        CInstanceGuard guard("core", dir.path().c_str());
        EXPECT_FALSE(guard.IsAnotherRunning()) << garbage;
        EXPECT_EQ(ReadFile(dir / "core"), PidText(getpid())) << garbage;
    }
}

// The daemon's invoking process hands the guard to its background process
// and ends: the file stays, naming the background process, which holds it
// as long as it lives.
TEST(InstanceGuard, HandedOverItOutlivesItsCreator) {
    TempDir dir;
    Sleeper background;
    {
        CInstanceGuard guard("core", dir.path().c_str());
        guard.HandOver(background.pid());
    }
    EXPECT_EQ(ReadFile(dir / "core"), PidText(background.pid()));
    CInstanceGuard next("core", dir.path().c_str());
    EXPECT_TRUE(next.IsAnotherRunning());
}

// Removed by hand and taken by another core meanwhile: the first one's end
// leaves the other's file alone, whether it names another PID or not.
TEST(InstanceGuard, NeverRemovesAFileItDidNotCreate) {
    TempDir dir;
    Sleeper other;
    for (bool samePid : {false, true}) {
        {
            CInstanceGuard guard("core", dir.path().c_str());
            fs::remove(dir / "core");
            WriteGuard(dir / "core", PidText(samePid ? getpid() : other.pid()));
        }
        EXPECT_TRUE(fs::exists(dir / "core")) << samePid;
        fs::remove(dir / "core");
    }
}

TEST(InstanceGuard, HandOverWithoutTheGuardDoesNothing) {
    TempDir dir;
    Sleeper other;
    WriteGuard(dir / "core", PidText(other.pid()));
    {
        CInstanceGuard guard("core", dir.path().c_str());
        ASSERT_TRUE(guard.IsAnotherRunning());
        guard.HandOver(getpid());
    }
    EXPECT_EQ(ReadFile(dir / "core"), PidText(other.pid()));
}

} // namespace
