// Shared by the reliability tests: a plugin directory with a real core over
// it, the payload watch, and what the process itself shows: its mappings,
// threads and resident memory.
#pragma once

#include "host/dvrcore.h"
#include "payloadwatch.h"
#include "testsupport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <wx/log.h>

namespace reltest {

namespace fs = std::filesystem;

// The payload watch (payloadwatch.h): the test chooses payload lengths in
// a few disjoint ranges.
using vdztest::MarkFrees;
using vdztest::Unwatch;
using vdztest::Watch;
using vdztest::WatchCounts;
using vdztest::Watched;
using vdztest::WatchRange;

// A temporary directory that is the working directory while the object
// lives, with "plugins" and "protected-plugins" beside a fake executable.
class CPluginDir {
public:
    CPluginDir();
    const fs::path& path() const { return m_Dir.path(); }
    fs::path Install(const std::string& fixture, const std::string& file,
                     const std::string& subdir = "plugins") const;
    wxFileName ExeName() const;
    std::vector<std::string> Lines(const std::string& file) const;

private:
    vdztest::TempDir m_Dir;
    vdztest::ScopedCwd m_Cwd;
};

// A started core that is stopped even when a test ends early: a core
// destroyed with its dispatcher running would hang.
class CStartedCore {
public:
    explicit CStartedCore(const wxFileName& exe);
    ~CStartedCore();
    dvrcore* operator->() { return &m_Core; }
    // Stops once; returns how many seconds the stop took.
    double Stop();

private:
    dvrcore m_Core;
    bool m_bStopped = false;
};

// Captures what reaches the process log.
class CLogCapture : public wxLog {
public:
    CLogCapture();
    ~CLogCapture() override;
    std::vector<std::string> Texts(wxLogLevel level, const std::string& part = "") const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* m_pOld;
    mutable std::mutex m_Mutex;
    std::vector<std::pair<wxLogLevel, std::string>> m_Records; // guarded by m_Mutex
};

// Whether any mapping of the process comes from this file (/proc/self/maps).
bool MappedInProcess(const fs::path& file);
int ThreadsInProcess();
size_t ResidentBytes();

using vdztest::Event;
using vdztest::Post;

} // namespace reltest
