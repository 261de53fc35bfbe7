// Shared by the reliability tests: a plugin directory with a real core over
// it, the watch on the payload copies the core makes (malloc and free of the
// test program and the core library are wrapped at link time), and what the
// process itself shows: its mappings, threads and resident memory.
#pragma once

#include "host/dvrcore.h"
#include "testsupport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <wx/log.h>

namespace reltest {

namespace fs = std::filesystem;

// Payload copies are told apart by their length: the test chooses lengths
// in a few disjoint ranges, [min, min + span).
struct WatchRange {
    size_t min = 0, span = 0;
};
struct WatchCounts {
    long allocs = 0;
    long frees = 0;
    long doubleFrees = 0; // a second free of a block; not passed on
    long freesMarked = 0; // frees on the marking thread while marked
    long live = 0;
    long peakLive = 0;
};
// Starts a new watch of the given ranges (at most eight), clearing counts.
void Watch(const std::vector<WatchRange>& ranges);
void Unwatch();
WatchCounts Watched(size_t range);
// While on, frees made by the calling thread are also counted as marked.
void MarkFrees(bool on);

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
