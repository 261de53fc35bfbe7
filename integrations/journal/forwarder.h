// CJournalForwarder: hands log lines to the system log from a thread of its
// own, so a slow log never holds up the dispatcher. Submit is called on the
// dispatcher thread (Write, IOCTL); Start and Stop on the main thread (Open,
// Close). m_Mutex guards the queue and the drop count.
#pragma once

#include "vudezova-mutex.h"

#include <cstdint>
#include <deque>
#include <string>
#include <thread>

namespace ox::journal {

struct LogRecord {
    uint32_t sourceId = 0;
    std::string fileName; // empty: not known
    int priority = 6;     // <syslog.h> numbers
    std::string text;
};

// Where a line goes: the journal with its fields when journald takes it,
// the system log otherwise.
enum class Route { Auto, Journal, Syslog };

class CJournalForwarder {
public:
    CJournalForwarder(std::string identifier, Route route, size_t maxQueued);
    ~CJournalForwarder();
    void Start();
    // Sends what is queued, then ends the thread.
    void Stop();
    void Submit(LogRecord record);

    // One line to the journal; false when journald did not take it.
    static bool SendToJournal(const LogRecord& r, const std::string& identifier);
    // One line to the system log (syslog(3), facility daemon).
    static void SendToSyslog(const LogRecord& r);

private:
    void Run();
    void Send(const LogRecord& r);

    const std::string m_Identifier;
    const Route m_Route;
    const size_t m_MaxQueued;
    CMutex m_Mutex;
    CCondVar m_Wake; // with m_Mutex: queued, dropped or stopping
    std::deque<LogRecord> m_Queue GUARDED_BY(m_Mutex);
    uint64_t m_Dropped GUARDED_BY(m_Mutex) = 0;
    bool m_bStop GUARDED_BY(m_Mutex) = false;
    std::thread m_Thread; // main thread only
};

// The text of a log event's payload: up to its first NUL, without the line
// ends a C plugin may leave at its end.
std::string LogText(const void* data, uint32_t length);

} // namespace ox::journal
