// wxLogSyslog: the framework log target that writes every message to the
// system log. Called on whatever thread the framework logs from (in this
// system the main thread); it holds no lock of its own.
#pragma once

#include <ctime>
#include <string>

#include <wx/log.h>

class wxLogSyslog : public wxLog {
public:
    // Opens the system log as "UNKNOWN".
    wxLogSyslog();
    // Opens the system log as ident; a null ident gives the empty identity.
    explicit wxLogSyslog(const char* ident);
    ~wxLogSyslog() override;
    wxLogSyslog(const wxLogSyslog&) = delete;
    wxLogSyslog& operator=(const wxLogSyslog&) = delete;

    // The system-log priority of a framework level; LOG_INFO for any level
    // outside the table.
    static int Priority(wxLogLevel level);

    // One entry at the priority of level. The stamp is ignored: the system
    // log stamps each entry itself.
    void DoLog(wxLogLevel level, const char* text, time_t stamp);
    // One entry at the message level.
    void DoLogString(const char* text, time_t stamp);

    const std::string& GetIdentity() const { return m_Identity; }

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;

private:
    // openlog keeps the pointer it is given, so the bytes must stay put for
    // as long as the log is open. A wxString of this Unicode build holds wide
    // characters and gives no lasting narrow pointer; hence a byte string.
    const std::string m_Identity;
};
