// LogSocket: takes the system log's socket (/dev/log) for a test's duration
// and collects what reaches it. Test thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vdztest {

// One system-log entry as the C library sends it:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
struct LogEntry {
    int facility = -1; // as the LOG_ constants, e.g. LOG_DAEMON (3 << 3)
    int priority = -1; // LOG_EMERG .. LOG_DEBUG
    std::string ident;
    pid_t pid = 0;
    std::string text;
    std::string raw;
};

// Parses one datagram; false when it is not in the C library's form.
bool ParseLogEntry(const std::string& datagram, LogEntry& entry);

class LogSocket {
public:
    // Binds /dev/log. A socket already there is moved aside and put back by
    // the destructor.
    LogSocket();
    ~LogSocket();
    LogSocket(const LogSocket&) = delete;
    LogSocket& operator=(const LogSocket&) = delete;

    // Everything received so far, in arrival order.
    const std::vector<LogEntry>& Entries();
    // Waits until an entry satisfies pred; returns a copy, or nothing on
    // time-out.
    std::optional<LogEntry> WaitFor(const std::function<bool(const LogEntry&)>& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The first entry received so far that satisfies pred.
    std::optional<LogEntry> Find(const std::function<bool(const LogEntry&)>& pred);
    // All entries, one per line, for failure messages.
    std::string Dump();

private:
    void Drain(int timeoutMs);
    int m_Fd = -1;
    bool m_bMovedAside = false;
    std::vector<LogEntry> m_Entries;
};

} // namespace vdztest
