// wxLogSyslog: framework messages to the system log, one entry each.
#include "app/syslog.h"

#include <syslog.h>

namespace {

// The framework formats the message (a system error arrives with its error
// text appended); the default formatter would add a time stamp and a level
// prefix, which the system log has its own fields for.
class CPlainLogFormatter : public wxLogFormatter {
public:
    wxString Format(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) const override {
        return msg;
    }
};

const int kPriorities[] = {
    LOG_CRIT,    // wxLOG_FatalError
    LOG_ERR,     // wxLOG_Error
    LOG_WARNING, // wxLOG_Warning
    LOG_INFO,    // wxLOG_Message
    LOG_NOTICE,  // wxLOG_Status
    LOG_INFO,    // wxLOG_Info
    LOG_DEBUG,   // wxLOG_Debug
    LOG_DEBUG,   // wxLOG_Trace
};

} // namespace

wxLogSyslog::wxLogSyslog() : wxLogSyslog("UNKNOWN") {}

wxLogSyslog::wxLogSyslog(const char* ident) : m_Identity(ident ? ident : "") {
    delete SetFormatter(new CPlainLogFormatter);
    openlog(m_Identity.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

wxLogSyslog::~wxLogSyslog() { closelog(); }

int wxLogSyslog::Priority(wxLogLevel level) {
    const unsigned long index = level;
    return index < sizeof kPriorities / sizeof kPriorities[0] ? kPriorities[index] : LOG_INFO;
}

void wxLogSyslog::DoLog(wxLogLevel level, const char* text, time_t) {
    syslog(Priority(level), "%s", text ? text : "");
}

void wxLogSyslog::DoLogString(const char* text, time_t stamp) { DoLog(wxLOG_Message, text, stamp); }

// wxBase 3.2 reaches a target here, never through DoLog.
void wxLogSyslog::DoLogTextAtLevel(wxLogLevel level, const wxString& msg) {
    DoLog(level, msg.utf8_str(), 0);
}
