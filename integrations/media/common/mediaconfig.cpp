// Settings files of the media plugins.
#include "mediaconfig.h"

#include <cerrno>
#include <cstdlib>

namespace ox::media {

namespace {
const char* const kUnset = "\x01";
}

CMediaConfig::CMediaConfig(const std::string& file) : m_File(file) {
    m_bFound = m_Settings.Load(file);
}

std::string CMediaConfig::Text(const std::string& key, const std::string& fallback) const {
    return m_Settings.Get(key, fallback);
}

bool CMediaConfig::Has(const std::string& key) const { return m_Settings.Get(key, kUnset) != kUnset; }

int64_t CMediaConfig::Int(const std::string& key, int64_t fallback, int64_t min, int64_t max) {
    std::string text = m_Settings.Get(key, kUnset);
    if (text == kUnset) return fallback;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE) {
        m_Problems.push_back(key + ": '" + text + "' is not a number");
        return fallback;
    }
    if (v < min || v > max) {
        m_Problems.push_back(key + ": " + text + " is outside " + std::to_string(min) + ".." +
                             std::to_string(max));
        return fallback;
    }
    return v;
}

} // namespace ox::media
