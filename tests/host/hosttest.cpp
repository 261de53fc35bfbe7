/*
 * Sets up a temporary plugin tree for the host tests and reads back what happened in it. Fixtures
 * installed there leave lines in calls.txt, which Calls reads afresh each time and CallsOf
 * filters, while CLogCapture collects log records for Texts to select from.
 */
#include "hosttest.h"

#include <algorithm>
#include <dlfcn.h>
#include <sstream>

namespace hosttest {

// SetActiveTarget returns the target it replaces, which the destructor puts back, so nested
// captures must end in reverse order.
CLogCapture::CLogCapture() : m_pOld(wxLog::SetActiveTarget(this)) {}

CLogCapture::~CLogCapture() { wxLog::SetActiveTarget(m_pOld); }

void CLogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
    m_Records.emplace_back(level, msg.utf8_string());
}

std::vector<std::string> CLogCapture::Texts(wxLogLevel level, const std::string& prefix) const {
    std::vector<std::string> texts;
    for (const auto& [recordLevel, text] : m_Records)
        if (recordLevel == level && text.compare(0, prefix.size(), prefix) == 0)
            texts.push_back(text);
    return texts;
}

// m_Dir is declared before m_Cwd, so the directory exists before it is entered and is left before
// m_Dir is destroyed.
CHostDir::CHostDir() : m_Cwd(m_Dir.path()) {
    fs::create_directories(path() / "plugins");
    fs::create_directories(path() / "protected-plugins");
}

fs::path CHostDir::Install(const std::string& fixture, const std::string& file,
                           const std::string& subdir) const {
    return vdztest::InstallFixture(fixture, path(), file, subdir);
}

std::vector<std::string> CHostDir::Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(vdztest::ReadFile(path() / "calls.txt"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> CHostDir::CallsOf(const std::string& call) const {
    std::vector<std::string> names;
    for (const std::string& line : Calls()) {
        const auto blank = line.find(' ');
        // The whole rest after the first blank must match: "a.so IOCTL 2 x" is not a call of
        // "IOCTL".
        if (blank != std::string::npos && line.compare(blank + 1, std::string::npos, call) == 0)
            names.push_back(line.substr(0, blank));
    }
    return names;
}

wxFileName CHostDir::ExeName() const { return wxFileName((path() / "vuDezova").string()); }

bool IsMapped(const fs::path& library) {
    // RTLD_NOLOAD loads nothing, but a hit adds a reference, which dlclose must drop or the
    // library would stay mapped.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

std::vector<std::string> FileNames(const dvrcore& core) {
    std::vector<std::string> names;
    for (const PLUGININFO& plugin : core.m_Plugins)
        names.push_back(plugin.fileName);
    return names;
}

std::string MaskTimes(const std::string& xml) {
    std::string masked;
    size_t from = 0;
    for (;;) {
        const size_t load = xml.find(" LoadTime=\"", from);
        const size_t open = xml.find(" OpenTime=\"", from);
        // npos is the largest size_t, so min picks the nearer attribute, or npos when neither is
        // left.
        const size_t at = std::min(load, open);
        if (at == std::string::npos)
            break;
        const size_t start = at + 11; // past the blank, the name, '=' and '"'
        const size_t end = xml.find('"', start);
        if (end == std::string::npos)
            break;
        masked.append(xml, from, start - from);
        masked += 'T';
        // Resuming at the closing quote lets the next append copy it: LoadTime="12" becomes
        // LoadTime="T".
        from = end;
    }
    masked.append(xml, from, std::string::npos);
    return masked;
}

} // namespace hosttest
