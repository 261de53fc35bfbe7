// wxLogSyslog in this process, read back from the system log's socket: the
// priority of each framework level, the facility, the identity and its
// lifetime, and texts that must not be taken as formats.
#include "app/syslog.h"
#include "logsocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <syslog.h>
#include <unistd.h>

using namespace vdztest;

namespace {

// The target active for one test, the previous one back afterwards.
class SyslogTarget : public ::testing::Test {
protected:
    void Activate(wxLogSyslog* target) {
        m_pTarget.reset(target);
        m_pOld = wxLog::SetActiveTarget(target);
    }
    void TearDown() override {
        if (m_pTarget) {
            wxLog::SetActiveTarget(m_pOld);
            m_pTarget.reset();
        }
    }
    // The next entry of this process with that text.
    LogEntry Expect(const std::string& text) {
        auto e =
            m_Log.WaitFor([&](const LogEntry& x) { return x.pid == getpid() && x.text == text; });
        EXPECT_TRUE(e) << "no entry \"" << text << "\" in:\n" << m_Log.Dump();
        return e.value_or(LogEntry{});
    }

    LogSocket m_Log;
    std::unique_ptr<wxLogSyslog> m_pTarget;
    wxLog* m_pOld = nullptr;
};

TEST_F(SyslogTarget, FrameworkCallsArriveAtTheirPriorities) {
    Activate(new wxLogSyslog("ruvedudivo"));
    wxLogError("an error");
    wxLogWarning("a warning");
    wxLogMessage("a message");
    wxLogStatus("a status");
    errno = ENOENT;
    wxLogSysError("a system error");
    wxLogGeneric(wxLOG_Info, "an info");
    wxLogGeneric(wxLOG_Debug, "a debug line");
    wxLogGeneric(wxLOG_Trace, "a trace line");
    wxLogGeneric(wxLOG_Progress, "progress");
    wxLogGeneric(wxLOG_User, "user level");
    wxLogGeneric(wxLOG_User + 7, "another user level");

    const struct {
        const char* text;
        int priority;
    } cases[] = {
        {"an error", LOG_ERR},
        {"a warning", LOG_WARNING},
        {"a message", LOG_INFO},
        {"a status", LOG_NOTICE},
        {"a system error (error 2: No such file or directory)", LOG_ERR},
        {"an info", LOG_INFO},
        {"a debug line", LOG_DEBUG},
        {"a trace line", LOG_DEBUG},
        {"progress", LOG_INFO},
        {"user level", LOG_INFO},
        {"another user level", LOG_INFO},
    };
    for (const auto& c : cases) {
        LogEntry e = Expect(c.text);
        EXPECT_EQ(e.priority, c.priority) << c.text;
        EXPECT_EQ(e.facility, LOG_DAEMON) << c.text;
        EXPECT_EQ(e.ident, "ruvedudivo") << c.text;
    }
    // One framework message, one entry, with no stamp or level prefix of
    // the framework's own.
    size_t mine = 0;
    for (const LogEntry& e : m_Log.Entries())
        mine += e.pid == getpid();
    EXPECT_EQ(mine, std::size(cases)) << m_Log.Dump();
}

// The table itself, fatal level included (the framework aborts on a fatal
// error before a target sees it), and what lies outside it.
TEST_F(SyslogTarget, DoLogMapsEveryLevel) {
    Activate(new wxLogSyslog("ruvedudivo"));
    const struct {
        wxLogLevel level;
        int priority;
    } table[] = {
        {wxLOG_FatalError, LOG_CRIT},
        {wxLOG_Error, LOG_ERR},
        {wxLOG_Warning, LOG_WARNING},
        {wxLOG_Message, LOG_INFO},
        {wxLOG_Status, LOG_NOTICE},
        {wxLOG_Info, LOG_INFO},
        {wxLOG_Debug, LOG_DEBUG},
        {wxLOG_Trace, LOG_DEBUG},
        {8, LOG_INFO},
        {wxLOG_User, LOG_INFO},
        {wxLOG_Max, LOG_INFO},
        {static_cast<wxLogLevel>(-1), LOG_INFO},
    };
    for (const auto& row : table) {
        EXPECT_EQ(wxLogSyslog::Priority(row.level), row.priority) << row.level;
        const std::string text = "level " + std::to_string(row.level);
        m_pTarget->DoLog(row.level, text.c_str(), 0);
        EXPECT_EQ(Expect(text).priority, row.priority) << text;
    }
    m_pTarget->DoLogString("a plain string", 0);
    EXPECT_EQ(Expect("a plain string").priority, LOG_INFO);
}

// A text is never a format: conversions in it are written as they stand
// (a %n used as a format would write through a stray pointer).
TEST_F(SyslogTarget, PercentSignsAreWrittenAsTheyAre) {
    Activate(new wxLogSyslog("ruvedudivo"));
    const std::string odd = "plugin 100%s%n%d%%.so";
    wxLogError("Failed: %s", odd);
    wxLogMessage("%s", odd);
    m_pTarget->DoLog(wxLOG_Warning, odd.c_str(), 0);
    EXPECT_EQ(Expect("Failed: " + odd).priority, LOG_ERR);
    EXPECT_EQ(Expect(odd).priority, LOG_INFO);
    auto warning = m_Log.WaitFor([&](const LogEntry& e) {
        return e.pid == getpid() && e.text == odd && e.priority == LOG_WARNING;
    });
    EXPECT_TRUE(warning) << m_Log.Dump();
}

// The target keeps its own copy: openlog holds on to the pointer it gets.
TEST_F(SyslogTarget, IdentityOutlivesTheCallersText) {
    auto caller = std::make_unique<std::string>("ruvedudivo");
    Activate(new wxLogSyslog(caller->c_str()));
    caller->assign("XXXXXXXXXX");
    caller.reset();
    EXPECT_EQ(m_pTarget->GetIdentity(), "ruvedudivo");
    wxLogMessage("after the caller's text is gone");
    EXPECT_EQ(Expect("after the caller's text is gone").ident, "ruvedudivo");
}

TEST_F(SyslogTarget, DefaultAndNullIdentities) {
    const struct {
        const char* name;
        wxLogSyslog* (*make)();
        const char* ident;
    } cases[] = {
        {"default", [] { return new wxLogSyslog(); }, "UNKNOWN"},
        {"null", [] { return new wxLogSyslog(nullptr); }, ""},
    };
    for (const auto& c : cases) {
        Activate(c.make());
        const std::string text = std::string("from the ") + c.name + " target";
        wxLogWarning("%s", text);
        LogEntry e = Expect(text);
        EXPECT_EQ(e.ident, c.ident) << c.name;
        EXPECT_EQ(e.facility, LOG_DAEMON) << c.name;
        EXPECT_EQ(e.priority, LOG_WARNING) << c.name;
        TearDown();
    }
}

// The destructor closes the log: the next entry of the process falls back
// to the C library's defaults (its program name).
TEST_F(SyslogTarget, DestructorClosesTheLog) {
    Activate(new wxLogSyslog("ruvedudivo"));
    wxLogMessage("while open");
    EXPECT_EQ(Expect("while open").ident, "ruvedudivo");
    TearDown();
    syslog(LOG_NOTICE, "%s", "after close");
    LogEntry e = Expect("after close");
    EXPECT_EQ(e.ident, program_invocation_short_name);
}

} // namespace
