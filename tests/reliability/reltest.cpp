// The reliability tests' helpers (any thread).
#include "reltest.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace reltest {

// m_Cwd is built from m_Dir's path, so m_Dir has to stay declared first; destruction runs in
// reverse, ending m_Cwd before m_Dir.
CPluginDir::CPluginDir() : m_Cwd(m_Dir.path()) {
    fs::create_directories(path() / "plugins");
    fs::create_directories(path() / "protected-plugins");
}

fs::path CPluginDir::Install(const std::string& fixture, const std::string& file,
                             const std::string& subdir) const {
    return vdztest::InstallFixture(fixture, path(), file, subdir);
}

wxFileName CPluginDir::ExeName() const { return wxFileName((path() / "vuDezova").string()); }

// Blank lines are kept, but a final newline adds no entry: "a\n\nb\n" gives three lines.
std::vector<std::string> CPluginDir::Lines(const std::string& file) const {
    std::vector<std::string> lines;
    std::istringstream in(vdztest::ReadFile(path() / file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

CStartedCore::CStartedCore(const wxFileName& exe) : m_Core(exe) { m_Core.Start(); }

CStartedCore::~CStartedCore() { Stop(); }

double CStartedCore::Stop() {
    if (m_bStopped)
        return 0;
    // Set before the stop, so the destructor's call after an explicit Stop returns 0 without
    // touching the core again.
    m_bStopped = true;
    const auto begin = std::chrono::steady_clock::now();
    m_Core.Stop();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// SetActiveTarget returns the target it replaces, so captures that overlap must end in reverse
// order.
CLogCapture::CLogCapture() : m_pOld(wxLog::SetActiveTarget(this)) {}
CLogCapture::~CLogCapture() { wxLog::SetActiveTarget(m_pOld); }

void CLogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Records.emplace_back(level, msg.utf8_string());
}

std::vector<std::string> CLogCapture::Texts(wxLogLevel level, const std::string& part) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::string> texts;
    // The level must be equal, not merely as severe: asking for warnings leaves errors out.
    for (const auto& [recordLevel, text] : m_Records)
        if (recordLevel == level && text.find(part) != std::string::npos)
            texts.push_back(text);
    return texts;
}

bool MappedInProcess(const fs::path& file) {
    // The kernel lists resolved paths, so links and relative parts must go before comparing.
    const std::string name = fs::weakly_canonical(file).string();
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The fields before the path hold no slash, so the first one starts it; comparing to the
        // line's end keeps a.so from matching a.so.1.
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.compare(slash, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

// Counts one numeric entry per thread, the caller included; 0 means the directory could not be
// opened.
int ThreadsInProcess() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

size_t ResidentBytes() {
    unsigned long size = 0, resident = 0;
    if (FILE* file = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(file, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        std::fclose(file);
    }
    // statm counts pages: 2560 resident pages of 4096 bytes give 10 MiB. A failed read gives 0.
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

} // namespace reltest
