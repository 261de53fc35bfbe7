// The bridge's settings.
#include "settings.h"

#include <unistd.h>

namespace ox::integ {

namespace {
// Builds the bridge's settings by asking the SDK reader for each key with a range and a default,
// then checking by hand what a range can't express: topic roots, the order of the two backoff
// limits and whether TLS was asked for. BridgeSettings::From does the work; the helpers supply the
// default device name and the character check behind ValidTopicRoot. A value that fails a check
// here is reported through the reader and replaced, so From returns usable fields and not an
// error.
std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "vudezova";
    return name;
}

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 matches none and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is checked before the loop below reads ahead. 0xC0 and 0xC1 are refused
        // because they would spell in two bytes what fits in one.
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2))
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

std::string Text(vdz_settings& f, const char* key, const std::string& fallback, size_t maxLength) {
    return vdz_settings_text(&f, key, fallback.c_str(), 1, maxLength);
}
} // namespace

bool ValidTopicRoot(const std::string& r) {
    if (r.empty() || r.size() > kMaxDeviceLength || !ValidUtf8(r))
        return false;
    if (r.find_first_of("+#") != std::string::npos || r.front() == '/' || r.back() == '/' ||
        r.find("//") != std::string::npos)
        return false;
    for (unsigned char c : r)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

BridgeSettings BridgeSettings::From(vdz_settings& f) {
    BridgeSettings s;
    s.host = Text(f, "host", s.host, 253);
    s.port = int(vdz_settings_int(&f, "port", s.port, 1, 65535));
    std::string fallback = HostName();
    if (!ValidTopicRoot(fallback))
        fallback = "vudezova";
    // The limit is far above kMaxDeviceLength so that a value of, say, 3500 characters reaches the
    // topic check below and gets its message.
    s.device = Text(f, "device", fallback, 4096);
    // When the reader has already fallen back, the value equals fallback and isn't reported a
    // second time.
    if (s.device != fallback && !ValidTopicRoot(s.device)) {
        const std::string instead = "\"" + fallback + "\"";
        vdz_settings_refuse(&f, vdz_settings_find(&f, "device"),
                            ("is not a topic root (1 to " + std::to_string(kMaxDeviceLength) +
                             " characters of UTF-8, no '+' or '#', no empty level)")
                                .c_str(),
                            instead.c_str());
        s.device = fallback;
    }
    s.username = vdz_settings_secret(&f, "username", "", 1, 1024);
    s.password = vdz_settings_secret(&f, "password", "", 1, 1024);
    for (auto [key, value] :
         {std::pair{"cafile", &s.cafile}, std::pair{"capath", &s.capath},
          std::pair{"certfile", &s.certfile}, std::pair{"keyfile", &s.keyfile}}) {
        if (!vdz_settings_has(&f, key))
            continue;
        s.tls = true;
        *value = vdz_settings_text(&f, key, "", 1, 4096);
        // The default is empty and an accepted value has at least one character, so empty here
        // means the value was refused.
        if (value->empty())
            s.tlsValueRefused = true;
    }
    // The library refuses less than 5 seconds, and the protocol has 16 bits.
    s.keepalive = int(vdz_settings_int(&f, "keepalive", s.keepalive, 5, 65535));
    s.buffer = size_t(vdz_settings_int(&f, "buffer", long(s.buffer), 1, 100000));
    s.backoffMinMs = int(vdz_settings_int(&f, "backoff_min_ms", s.backoffMinMs, 10, 600000));
    s.backoffMaxMs = int(vdz_settings_int(&f, "backoff_max_ms", s.backoffMaxMs, 10, 3600000));
    // With backoff_min_ms 500 and backoff_max_ms 100 each is within its own range, yet the maximum
    // is raised to 500.
    if (s.backoffMaxMs < s.backoffMinMs) {
        vdz_settings_refuse(&f, vdz_settings_find(&f, "backoff_max_ms"),
                            ("is below backoff_min_ms " + std::to_string(s.backoffMinMs)).c_str(),
                            std::to_string(s.backoffMinMs).c_str());
        s.backoffMaxMs = s.backoffMinMs;
    }
    s.maxRequestBytes =
        size_t(vdz_settings_int(&f, "max_request_bytes", long(s.maxRequestBytes), 1, 16L << 20));
    s.maxSnapshotBytes = size_t(
        vdz_settings_int(&f, "max_snapshot_bytes", long(s.maxSnapshotBytes), 1024, 16L << 20));
    s.discovery = vdz_settings_int(&f, "discovery", 1, 0, 1) == 1;
    s.discoveryPrefix = Text(f, "discovery_prefix", s.discoveryPrefix, kMaxDeviceLength);
    if (!ValidTopicRoot(s.discoveryPrefix)) {
        vdz_settings_refuse(&f, vdz_settings_find(&f, "discovery_prefix"), "is not a topic root",
                            "\"homeassistant\"");
        s.discoveryPrefix = "homeassistant";
    }
    return s;
}

} // namespace ox::integ
