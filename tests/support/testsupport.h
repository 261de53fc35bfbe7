// Helpers shared by the tests: temporary directories, files, and child
// processes that the test always ends.
#pragma once

#include "vudezova-plugin.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vdztest {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_Path; }
    fs::path operator/(const std::string& name) const { return m_Path / name; }

private:
    fs::path m_Path;
};

// Changes the working directory for the object's life.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir);
    ~ScopedCwd();

private:
    fs::path m_Old;
};

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& text);
// Where the last loaded segment of a library for this machine ends in its
// file: a copy cut anywhere before it has a segment beyond its end. Half the
// file is not enough, as debug sections can make up most of it.
size_t LoadedEnd(const std::string& library);

// Build outputs the tests use.
fs::path FixtureDir();     // the fixture plugins
fs::path CoreExecutable(); // the real vuDezova
// Copies the executable into dir and returns the copy's path.
fs::path InstallCore(const fs::path& dir);
// Copies the fixture plugin `name` (without .so) to dir/subdir/file.
fs::path InstallFixture(const std::string& name, const fs::path& dir, const std::string& file,
                        const std::string& subdir = "plugins");

// A child process with pipes on its standard streams. The destructor kills
// and reaps it if the test did not.
class Child {
public:
    struct Options {
        fs::path cwd;                 // empty: inherit
        std::vector<std::string> env; // extra NAME=VALUE entries
        bool closeStdin = true;       // stdin at end of file at once
    };
    Child(const std::vector<std::string>& argv, const Options& options);
    Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_Pid; }
    void WriteStdin(const std::string& text);
    void CloseStdin();
    // Waits for the exit; returns the status as a shell gives it (128+n for
    // a signal), or -1 on time-out (the child keeps running).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Output read so far, after Wait() all of it.
    const std::string& Stdout();
    const std::string& Stderr();
    // Reads output until it contains text or the time runs out.
    bool WaitForStdout(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Kill(int sig);

private:
    void Pump(int timeoutMs);
    pid_t m_Pid = -1;
    int m_In = -1, m_Out = -1, m_Err = -1;
    bool m_bExited = false;
    int m_Status = 0;
    std::string m_StdoutText, m_StderrText;
};

// An event record with the given fields, everything else zero.
_EventParmsIn Event(uint32_t sourceId, uint32_t classes, uint32_t type, const void* data = nullptr,
                    uint32_t length = 0, uint32_t replyKey = 0);
// Posts through FlatPluginEvent and returns the result code.
int Post(_EventParmsIn event);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();
// A TCP connection to 127.0.0.1:port (close-on-exec), its receive buffer
// set first when given; -1 when refused.
int ConnectLoopback(int port, int receiveBuffer = 0);
// What fd receives until its peer closes it (or 10 s pass between two
// reads); fd is closed.
std::string ReadToEnd(int fd);

// A point another thread stops at (Hook) until the test lets it on
// (Release); from then on it passes.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
    void Hook() {
        std::unique_lock lock(m);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    bool WaitEntered(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
    }
    void Release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

// Polls cond every few milliseconds until it holds or the time runs out.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct timespec ts {
            0, 2000000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

} // namespace vdztest
