// Settings files of the media plugins.
#include "mediaconfig.h"

namespace ox::media {

// Wraps one vdz_settings for the object's lifetime: filled from the file at construction, asked by
// key with a fallback, released by the destructor.
CMediaConfig::CMediaConfig(const std::string& file, const char* name, PluginEventFn post,
                           uint32_t id) {
    vdz_settings_init(&m_Settings, name, post, id);
    vdz_settings_read(&m_Settings, file.c_str());
}

CMediaConfig::~CMediaConfig() { vdz_settings_done(&m_Settings); }

std::string CMediaConfig::Text(const std::string& key, const std::string& fallback, size_t max) {
    // Copied into a string, so the result does not depend on the reader's storage; a null answer
    // becomes the fallback.
    const char* v = vdz_settings_text(&m_Settings, key.c_str(), fallback.c_str(), 0, max);
    return v ? v : fallback;
}

std::string CMediaConfig::Secret(const std::string& key, size_t max) {
    // Takes no fallback from the caller: null becomes an empty string.
    const char* v = vdz_settings_secret(&m_Settings, key.c_str(), "", 0, max);
    return v ? v : "";
}

int64_t CMediaConfig::Int(const std::string& key, int64_t fallback, int64_t min, int64_t max) {
    return vdz_settings_int(&m_Settings, key.c_str(), fallback, min, max);
}

bool CMediaConfig::Has(const std::string& key) {
    return vdz_settings_has(&m_Settings, key.c_str()) != 0;
}

} // namespace ox::media
