// A media plugin's settings: "key = value" lines in NAME.conf beside the
// executable, read on the main thread in Load. Typed, range-checked
// getters; every value that is out of range or not a number is noted, and
// its default used.
#pragma once

#include "settingsfile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ox::media {

class CMediaConfig {
public:
    explicit CMediaConfig(const std::string& file);
    bool Found() const { return m_bFound; }
    const std::string& File() const { return m_File; }
    std::string Text(const std::string& key, const std::string& fallback = "") const;
    int64_t Int(const std::string& key, int64_t fallback, int64_t min, int64_t max);
    bool Has(const std::string& key) const;
    // "key: why" for every rejected value, for the log.
    const std::vector<std::string>& Problems() const { return m_Problems; }

private:
    std::string m_File;
    bool m_bFound = false;
    ox::integ::CSettingsFile m_Settings;
    std::vector<std::string> m_Problems;
};

} // namespace ox::media
