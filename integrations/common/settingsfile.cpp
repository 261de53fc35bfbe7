// Settings files of the integration plugins.
#include "settingsfile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ox::integ {

namespace {
// '\r' is in the set so that files with CRLF line ends parse the same; a text of nothing but
// blanks comes back empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}
} // namespace

// Adds to what m_Values already holds: a second Load overrides equal keys and keeps the others.
bool CSettingsFile::Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    Parse(text.str());
    return true;
}

void CSettingsFile::Parse(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        // Only a '#' that begins the line marks a comment; one after a value stays part of that
        // value.
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq));
        // A repeated key keeps its last value. An empty value is stored too, and Get then returns
        // "" and not the fallback.
        if (!key.empty()) m_Values[key] = Trim(line.substr(eq + 1));
    }
}

std::string CSettingsFile::Get(const std::string& key, const std::string& fallback) const {
    auto it = m_Values.find(key);
    return it == m_Values.end() ? fallback : it->second;
}

long CSettingsFile::GetInt(const std::string& key, long fallback) const {
    auto it = m_Values.find(key);
    if (it == m_Values.end()) return fallback;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. The whole value must be
    // a number, so "12ms" yields the fallback.
    long v = std::strtol(it->second.c_str(), &end, 0);
    return (end && *end == '\0' && !it->second.empty()) ? v : fallback;
}

} // namespace ox::integ
