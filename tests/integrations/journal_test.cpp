// The journal plugin in the real core: every log line on the bus reaches
// the journal with the posting plugin's file name and ID and the priority
// the line asks for (or journal.conf's), and the system log where no
// journal listens. The test's own listeners stand in for journald and the
// system log.
#include "integtest.h"
#include "journalsocket.h"
#include "logsocket.h"

#include <gtest/gtest.h>
#include <syslog.h>

using namespace integtest;
using namespace vdztest;

namespace {

fs::path SetUpCore(const fs::path& dir, const std::string& settings) {
    const fs::path exe = InstallCore(dir);
    InstallPlugin("journal", dir);
    InstallFixture("fx_logger", dir, "logger.so");
    WriteFile(dir / "plugins" / "broken.so", "not a library\n");
    if (!settings.empty())
        WriteFile(dir / "journal.conf", settings);
    return exe;
}

void RunCoreOnce(const fs::path& exe) {
    auto core = StartCore(exe, false); // stdin at end: starts, then stops in order
    ASSERT_EQ(core->Wait(std::chrono::seconds(60)), 0) << core->Stderr();
}

const JournalEntry* FindMessage(const std::vector<JournalEntry>& entries, const std::string& text) {
    for (const JournalEntry& e : entries)
        if (e.count("MESSAGE") && e.at("MESSAGE") == text)
            return &e;
    return nullptr;
}

struct Expected {
    std::string message;
    std::string priority;
    std::string file; // empty: no file field
    std::string id;
};

TEST(Journal, EveryLogLineWithItsPluginAndPriority) {
    struct Case {
        const char* settings;
        const char* defaultPriority;
        std::vector<std::string> extra; // lines of the journal plugin itself
    } cases[] = {
        {"", "6", {}},
        {"priority = notice   # for lines that name none\nidentifier = rec-07\n", "5", {}},
        {"priority = loud\n",
         "6",
         {"journal: journal.conf line 1: priority = loud is not a priority (emerg, alert, "
          "crit, "
          "err, warning, notice, info, debug); using info"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        const fs::path exe = SetUpCore(dir.path(), c.settings);
        JournalSocket journal;
        RunCoreOnce(exe);
        const std::vector<JournalEntry>& entries = journal.Entries();
        const std::vector<Expected> expected = {
            {"logger: loaded", c.defaultPriority, "logger.so", "0x00520001"},
            {"logger: disk 100% full", "4", "logger.so", "0x00520001"},
            {"logger: two\nlines", "3", "logger.so", "0x00520001"},
            {"logger: plain", c.defaultPriority, "logger.so", "0x00520001"},
            {"Failed to load plugin: broken.so (missing dependency)", c.defaultPriority, "vuDezova",
             "0x80000000"},
        };
        const std::string ident =
            std::string(c.settings).find("rec-07") != std::string::npos ? "rec-07" : "ruvedudivo";
        for (const Expected& x : expected) {
            const JournalEntry* e = FindMessage(entries, x.message);
            ASSERT_NE(e, nullptr) << x.message << "\n" << journal.Dump();
            EXPECT_EQ(e->at("PRIORITY"), x.priority) << x.message;
            EXPECT_EQ(e->at("SYSLOG_FACILITY"), "3");
            EXPECT_EQ(e->at("SYSLOG_IDENTIFIER"), ident);
            EXPECT_EQ(e->at("VUDEZOVA_PLUGIN"), x.file) << x.message;
            EXPECT_EQ(e->at("VUDEZOVA_PLUGIN_ID"), x.id) << x.message;
        }
        for (const std::string& line : c.extra) {
            const JournalEntry* e = FindMessage(entries, line);
            ASSERT_NE(e, nullptr) << line << "\n" << journal.Dump();
            EXPECT_EQ(e->at("VUDEZOVA_PLUGIN"), "journal.so");
        }
    }
}

// No journal listening: the same lines go to the system log, each naming
// its plugin, at its priority and the facility daemon.
TEST(Journal, TheSystemLogWhereNoJournalListens) {
    TempDir dir;
    const fs::path exe = SetUpCore(dir.path(), "");
    JournalSocket noJournal(false);
    LogSocket log;
    RunCoreOnce(exe);
    struct Line {
        std::string text;
        int priority;
    } lines[] = {
        {"logger.so (0x00520001): logger: loaded", LOG_INFO},
        {"logger.so (0x00520001): logger: disk 100% full", LOG_WARNING},
        {"logger.so (0x00520001): logger: two\nlines", LOG_ERR},
        {"vuDezova (0x80000000): Failed to load plugin: broken.so (missing dependency)", LOG_INFO},
    };
    // Without openlog (the console run) the C library sends no PID, so the
    // entry is read here from its raw form: "<PRI>Mmm dd hh:mm:ss ident: text".
    for (const Line& l : lines) {
        auto e = log.WaitFor(
            [&](const LogEntry& e) {
                return e.raw.size() > l.text.size() &&
                       e.raw.compare(e.raw.size() - l.text.size() - 2, std::string::npos,
                                     ": " + l.text) == 0;
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(e) << l.text << "\n" << log.Dump();
        const int pri = std::stoi(e->raw.substr(1, e->raw.find('>') - 1));
        EXPECT_EQ(LOG_PRI(pri), l.priority) << l.text;
        EXPECT_EQ(pri & LOG_FACMASK, LOG_DAEMON) << l.text;
    }
}

} // namespace
