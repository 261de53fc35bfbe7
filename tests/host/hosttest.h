// Shared set-up of the plugin host tests: a core whose executable seems to
// live in a temporary directory, fixture plugins beside it, the calls the
// fixtures record, and the process log captured.
#pragma once

#include "host/dvrcore.h"
#include "testsupport.h"
#include "threads/threadcount.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <wx/log.h>

namespace hosttest {

namespace fs = std::filesystem;

// Captures what reaches the process log, as texts with their levels.
class CLogCapture : public wxLog {
public:
    CLogCapture();
    ~CLogCapture() override;
    std::vector<std::pair<wxLogLevel, std::string>> m_Records;
    // The texts at one level that start with prefix.
    std::vector<std::string> Texts(wxLogLevel level, const std::string& prefix = "") const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* m_pOld;
};

// A temporary directory holding "vuDezova" (a fake path: in-process tests
// need no real executable there), "plugins" and "protected-plugins"; it is
// the working directory while the object lives, so plugins.xml and the
// fixtures' calls.txt land in it.
class CHostDir {
public:
    CHostDir();
    const fs::path& path() const { return m_Dir.path(); }
    fs::path Install(const std::string& fixture, const std::string& file,
                     const std::string& subdir = "plugins") const;
    // The lines of calls.txt.
    std::vector<std::string> Calls() const;
    // Only the calls of one kind ("Close", "Unload", ...), as file names.
    std::vector<std::string> CallsOf(const std::string& call) const;
    wxFileName ExeName() const;

private:
    vdztest::TempDir m_Dir;
    vdztest::ScopedCwd m_Cwd;
};

// Whether the dynamic loader has the library mapped.
bool IsMapped(const fs::path& library);

std::vector<std::string> FileNames(const dvrcore& core);

// The document with the values of LoadTime and OpenTime replaced by "T".
std::string MaskTimes(const std::string& xml);

} // namespace hosttest
