// A plugin's own settings file: "key = value" lines, '#' starts a comment.
// Read once on the main thread when the plugin loads.
#pragma once

#include <map>
#include <string>

namespace ox::integ {

class CSettingsFile {
public:
    // False when the file cannot be read; the defaults then apply.
    bool Load(const std::string& path);
    void Parse(const std::string& text);
    std::string Get(const std::string& key, const std::string& fallback = "") const;
    long GetInt(const std::string& key, long fallback) const;

private:
    std::map<std::string, std::string> m_Values;
};

} // namespace ox::integ
