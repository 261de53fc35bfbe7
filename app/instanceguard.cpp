// The single-instance file; main thread of the process that starts the core
// (and of the daemon's background process, which inherits the guard).
#include "app/instanceguard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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

pid_t ReadPid(int fd) {
    char text[32];
    const ssize_t length = pread(fd, text, sizeof text, 0);
    return length > 0 ? ParsePid(text, length) : 0;
}

pid_t ReadPid(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const pid_t pid = ReadPid(fd);
    close(fd);
    return pid;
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
        if (!S_ISREG(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 07777) != 0600)
            return;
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
    const int fd = open(m_Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string text = PidText(getpid());
    if (fchmod(fd, 0600) != 0 ||
        write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        const int error = errno;
        unlink(m_Path.c_str());
        close(fd);
        errno = error;
        return false;
    }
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
    // Written over the old text before the file is cut to length, so that a
    // reader never finds it empty.
    const std::string text = PidText(pid);
    if (pwrite(m_Fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return;
    // Should the cut fail, a longer PID's tail stays behind the NUL, where
    // readers stop.
    const int cut = ftruncate(m_Fd, static_cast<off_t>(text.size()));
    static_cast<void>(cut);
}
