// The single-instance file; main thread of the process that starts the core
// (and of the daemon's background process, which inherits the guard).
#include "app/instanceguard.h"

#include "os/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The PID the file holds: digits, ended by NUL, a line feed or the end.
pid_t ParsePid(const char* text, ssize_t length) {
    long value = 0;
    ssize_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0x7fffffff)
            return 0;
    }
    if (i == 0 || (i < length && text[i] != '\0' && text[i] != '\n'))
        return 0;
    return static_cast<pid_t>(value);
}

template <class File> pid_t ReadPid(const File& file) {
    char text[32];
    const ssize_t length = ox::ReadStart(file, text, sizeof text);
    return length > 0 ? ParsePid(text, length) : 0;
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The text the file holds, as earlier cores wrote it: decimal PID and a NUL.
std::string PidText(pid_t pid) { return std::to_string(pid) + '\0'; }

} // namespace

CInstanceGuard::CInstanceGuard(const char* name, const char* dir)
    : m_Path(std::string(dir) + "/" + name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Create())
            return;
        if (errno != EEXIST)
            return; // no guard to be had: start without one
        struct stat st;
        if (lstat(m_Path.c_str(), &st) != 0)
            continue; // gone meanwhile
        if (!S_ISREG(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 07777) != 0600) {
            m_bForeign = true;
            return;
        }
        pid_t pid = ReadPid(m_Path);
        if (pid == 0) {
            // Perhaps still being written by the process that just made it.
            timespec pause{0, 50 * 1000000L};
            nanosleep(&pause, nullptr);
            pid = ReadPid(m_Path);
        }
        if (pid != getpid() && Alive(pid)) {
            m_Holder = pid;
            return;
        }
        unlink(m_Path.c_str()); // left by a process that has ended
    }
}

bool CInstanceGuard::Create() {
    const int fd = ox::CreateExclusive(m_Path, 0600, PidText(getpid()));
    if (fd < 0)
        return false;
    m_Fd = fd;
    return true;
}

CInstanceGuard::~CInstanceGuard() {
    if (m_Fd < 0)
        return;
    struct stat mine, named;
    if (fstat(m_Fd, &mine) == 0 && lstat(m_Path.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino && ReadPid(m_Fd) == getpid())
        unlink(m_Path.c_str());
    close(m_Fd);
}

bool CInstanceGuard::IsAnotherRunning() const { return m_Holder != 0 && Alive(m_Holder); }

void CInstanceGuard::HandOver(pid_t pid) {
    if (m_Fd < 0)
        return;
    // A longer PID's tail that a failed cut leaves stays behind the NUL,
    // where readers stop.
    ox::Overwrite(m_Fd, PidText(pid));
}
