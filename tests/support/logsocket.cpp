// LogSocket: the test's own listener on the system log's socket; test thread only.
#include "logsocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace vdztest {

namespace {
// Both names sit in /dev, so rename can move the socket within one file system, and whoever is
// bound to it keeps its socket.
const char kLogPath[] = "/dev/log";
const char kAsidePath[] = "/dev/log.vdz-test-aside";
} // namespace

// Clears e and fills raw before any check, so a refused datagram can still be shown. For example,
// "<14>Jan  1 00:00:00 app[42]: hi" gives facility 8, priority 6, ident "app", pid 42 and text
// "hi".
bool ParseLogEntry(const std::string& d, LogEntry& e) {
    e = LogEntry{};
    e.raw = d;
    if (d.size() < 3 || d[0] != '<')
        return false;
    const size_t close = d.find('>');
    if (close == std::string::npos || close == 1)
        return false;
    const int pri = std::stoi(d.substr(1, close - 1));
    e.facility = pri & LOG_FACMASK;
    e.priority = LOG_PRI(pri);
    // "Mmm dd hh:mm:ss " is 16 bytes.
    const size_t tag = close + 1 + 16;
    // A datagram that ends before tag is refused here too, as find from beyond the end gives npos.
    const size_t colon = d.find("]: ", tag);
    if (colon == std::string::npos)
        return false;
    // The last '[' before the colon opens the pid, so an ident may itself hold brackets.
    const size_t open = d.rfind('[', colon);
    if (open == std::string::npos || open < tag)
        return false;
    e.ident = d.substr(tag, open - tag);
    e.pid = static_cast<pid_t>(std::stol(d.substr(open + 1, colon - open - 1)));
    e.text = d.substr(colon + 3);
    return true;
}

LogSocket::LogSocket() {
    struct stat st;
    // A socket left aside by a test that did not end properly belongs back.
    if (lstat(kAsidePath, &st) == 0 && lstat(kLogPath, &st) != 0)
        rename(kAsidePath, kLogPath);
    if (lstat(kLogPath, &st) == 0) {
        if (rename(kLogPath, kAsidePath) != 0)
            throw std::runtime_error("cannot move /dev/log aside");
        m_bMovedAside = true;
    }
    m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kLogPath);
    if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("cannot bind /dev/log: ") + std::strerror(errno));
    // The umask limits the mode bind gives the socket, so senders under other users need this.
    chmod(kLogPath, 0666);
}

LogSocket::~LogSocket() {
    if (m_Fd >= 0)
        close(m_Fd);
    // Closing a bound Unix socket leaves its name behind, so it is removed even if nothing was
    // moved aside.
    unlink(kLogPath);
    if (m_bMovedAside)
        rename(kAsidePath, kLogPath);
}

void LogSocket::Drain(int timeoutMs) {
    pollfd p = {m_Fd, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0) {
        char buf[65536];
        const ssize_t n = recv(m_Fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        LogEntry e;
        ParseLogEntry(std::string(buf, static_cast<size_t>(n)), e);
        m_Entries.push_back(e);
        // Only the first datagram is waited for; the rest of the loop takes what is already
        // queued.
        timeoutMs = 0;
    }
}

const std::vector<LogEntry>& LogSocket::Entries() {
    Drain(0);
    return m_Entries;
}

// Entries received earlier count too. The index seen survives growth of m_Entries and gives pred
// each entry once; the deadline is checked after the scan, so the last Drain's entries are still
// tried.
std::optional<LogEntry> LogSocket::WaitFor(const std::function<bool(const LogEntry&)>& pred,
                                           std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    for (;;) {
        for (; seen < m_Entries.size(); ++seen)
            if (pred(m_Entries[seen]))
                return m_Entries[seen];
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        Drain(20);
    }
}

std::optional<LogEntry> LogSocket::Find(const std::function<bool(const LogEntry&)>& pred) {
    for (const LogEntry& e : Entries())
        if (pred(e))
            return e;
    return std::nullopt;
}

std::string LogSocket::Dump() {
    std::string all;
    // Uses raw, so datagrams that did not parse appear as well.
    for (const LogEntry& e : Entries())
        all += e.raw + "\n";
    return all;
}

} // namespace vdztest
