// BridgeSettings: the bridge's settings, read from mqtt-bridge.conf with the
// SDK's reader and range-checked there. Read once in Load (main thread).
#pragma once

#include "vudezova-settings.h"

#include <cstddef>
#include <string>

namespace ox::integ {

// Longest topic root; with the longest tag every topic stays short.
constexpr size_t kMaxDeviceLength = 128;

struct BridgeSettings {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string device;   // topic root
    std::string username; // never logged
    std::string password; // never logged
    std::string cafile, capath, certfile, keyfile;
    // Any TLS key in the file asks for TLS; then there is no connection
    // without it, even when one of those values was refused.
    bool tls = false;
    bool tlsValueRefused = false;
    int keepalive = 30;
    size_t buffer = 256;
    int backoffMinMs = 500;
    int backoffMaxMs = 30000;
    // A request's payload is copied onto the bus only up to this; a larger
    // one is refused unread. Requests are small structs or short texts.
    size_t maxRequestBytes = 65536;
    // A motion snapshot larger than this is not published.
    size_t maxSnapshotBytes = 1 << 20;
    bool discovery = true; // Home Assistant discovery documents
    std::string discoveryPrefix = "homeassistant";
    static BridgeSettings From(vdz_settings& file);
};

// A topic root the bridge can publish under: not empty, no wildcard, no
// empty level, valid UTF-8 without control characters.
bool ValidTopicRoot(const std::string& root);

} // namespace ox::integ
