// A media plugin's settings file (NAME.conf beside the executable), read
// with the SDK's settings reader on the main thread in Load; the reader
// logs bad lines and values and unknown keys itself.
#pragma once

#include "vudezova-settings.h"

#include <cstdint>
#include <string>

namespace ox::media {

class CMediaConfig {
public:
    CMediaConfig(const std::string& file, const char* name, PluginEventFn post, uint32_t id);
    ~CMediaConfig();
    CMediaConfig(const CMediaConfig&) = delete;
    CMediaConfig& operator=(const CMediaConfig&) = delete;

    std::string Text(const std::string& key, const std::string& fallback = "", size_t max = 1024);
    // A text whose value a log line must never show (a URL with a password).
    std::string Secret(const std::string& key, size_t max = 1024);
    int64_t Int(const std::string& key, int64_t fallback, int64_t min, int64_t max);
    bool Has(const std::string& key);
    // For readers of keys of their own (NAME.key for each camera).
    vdz_settings& Raw() { return m_Settings; }

private:
    vdz_settings m_Settings;
};

} // namespace ox::media
