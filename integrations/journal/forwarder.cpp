// The forwarder's thread and the two ways out: sd_journal_sendv and syslog.
#include "forwarder.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace ox::journal {

std::string LogText(const void* data, uint32_t length) {
    if (data == nullptr || length == 0)
        return {};
    const char* p = static_cast<const char*>(data);
    // The search is bounded by length, so a payload without a NUL is taken whole and not read past
    // its end.
    const void* nul = std::memchr(p, '\0', length);
    std::string text(p, nul ? static_cast<const char*>(nul) - p : length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

CJournalForwarder::CJournalForwarder(std::string identifier, Route route, size_t maxQueued)
    : m_Identifier(std::move(identifier)), m_Route(route), m_MaxQueued(maxQueued) {}

CJournalForwarder::~CJournalForwarder() { Stop(); }

// Does nothing while the thread is joinable. m_bStop is not cleared again, so an object serves for
// one Start and Stop.
void CJournalForwarder::Start() {
    if (!m_Thread.joinable())
        m_Thread = std::thread([this] { Run(); });
}

// The flag is set under the mutex so that Run cannot miss it between its test and its wait. The
// lock is released before the join, because Run needs it to finish. The destructor's repeated call
// finds nothing left to join.
void CJournalForwarder::Stop() {
    {
        CMutexLock lock(m_Mutex);
        m_bStop = true;
    }
    m_Wake.NotifyOne();
    if (m_Thread.joinable())
        m_Thread.join();
}

void CJournalForwarder::Submit(LogRecord record) {
    {
        CMutexLock lock(m_Mutex);
        // A full queue loses its oldest line and keeps the new one, so the caller never waits for
        // a send. m_MaxQueued must be at least 1, as pop_front needs an element.
        if (m_Queue.size() >= m_MaxQueued) {
            m_Queue.pop_front();
            ++m_Dropped;
        }
        m_Queue.push_back(std::move(record));
    }
    m_Wake.NotifyOne();
}

// Holds the lock except around Send, so Submit can go on queueing while the system log is slow.
void CJournalForwarder::Run() {
    CMutexLock lock(m_Mutex);
    for (;;) {
        while (!m_bStop && m_Queue.empty() && !m_Dropped)
            m_Wake.Wait(m_Mutex);
        // The lost lines were older than those still queued, so the note goes out ahead of them.
        if (m_Dropped) {
            LogRecord note;
            note.priority = LOG_WARNING;
            note.fileName = "journal.so";
            note.text = "journal: " + std::to_string(m_Dropped) +
                        " log lines dropped while the system log was slow";
            // Reset before the unlock, so that lines dropped during Send count towards the next
            // note.
            m_Dropped = 0;
            lock.Unlock();
            Send(note);
            lock.Lock();
            continue;
        }
        if (m_Queue.empty()) {
            // Stopping counts only once the queue is empty; that is how Stop gets the remaining
            // lines sent.
            if (m_bStop)
                return;
            continue;
        }
        // Moved out before the unlock, since Submit may pop the front meanwhile.
        LogRecord r = std::move(m_Queue.front());
        m_Queue.pop_front();
        lock.Unlock();
        Send(r);
        lock.Lock();
    }
}

// Auto tries the journal and falls back to syslog; with Journal, a line that journald refuses is
// lost.
void CJournalForwarder::Send(const LogRecord& r) {
    if (m_Route != Route::Syslog && SendToJournal(r, m_Identifier))
        return;
    if (m_Route != Route::Journal)
        SendToSyslog(r);
}

bool CJournalForwarder::SendToJournal(const LogRecord& r, const std::string& identifier) {
    // libsystemd reports success when no journal listens, so look first.
    struct stat st;
    if (stat("/run/systemd/journal/socket", &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    char id[40];
    std::snprintf(id, sizeof id, "VUDEZOVA_PLUGIN_ID=0x%08X", r.sourceId);
    // iov points into these strings, so they must outlive the send. The facility is sent as its
    // bare number, LOG_DAEMON >> 3 = 3. The file name stands last so that a count of 5 leaves it
    // out.
    const std::string fields[] = {
        "MESSAGE=" + r.text,
        "PRIORITY=" + std::to_string(r.priority),
        "SYSLOG_FACILITY=" + std::to_string(LOG_DAEMON >> 3),
        "SYSLOG_IDENTIFIER=" + identifier,
        id,
        "VUDEZOVA_PLUGIN=" + r.fileName,
    };
    iovec iov[6];
    const size_t n = r.fileName.empty() ? 5 : 6;
    for (size_t i = 0; i < n; ++i)
        iov[i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
    return sd_journal_sendv(iov, static_cast<int>(n)) >= 0;
}

// The text is passed as a "%s" argument, so a '%' in a log line is not read as a format.
void CJournalForwarder::SendToSyslog(const LogRecord& r) {
    // No openlog here: the identity is the process's (the daemon run opens
    // the log as the core), and a plugin must not leave the C library a
    // pointer into its own memory.
    if (r.fileName.empty())
        syslog(LOG_DAEMON | r.priority, "(0x%08X): %s", r.sourceId, r.text.c_str());
    else
        syslog(LOG_DAEMON | r.priority, "%s (0x%08X): %s", r.fileName.c_str(), r.sourceId,
               r.text.c_str());
}

} // namespace ox::journal
