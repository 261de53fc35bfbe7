// The status page's settings, read once from its settings file on the main
// thread when the plugin loads. Every value is range-checked; a bad one is
// logged (file, key and value) and its default applies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ox::integ {

struct StatusConfig {
    std::string address = "127.0.0.1"; // loopback unless the operator says otherwise
    int port = 8089;
    int logLines = 50;
    int stallMs = 3000;
    // Basic authentication when both are set. Never logged.
    std::string user;
    std::string password;
    // TLS when both are set: PEM texts read from the files named.
    std::string certPem;
    std::string keyPem;
    bool protectionBroken = false; // TLS or a login asked for but not usable: serve nothing
    int maxConnections = 64;
    int maxPerAddress = 16;       // connections from one address at once
    int headerSeconds = 10;       // a request's headers are in by then or it is closed
    int maxEventStreams = 16;     // kept below maxConnections, so requests get through
    int eventStreamSeconds = 600; // an event stream ends then; browsers reconnect
};

// Reads `path`; every complaint goes to `log` as one line. A missing file
// means all defaults and no complaint.
StatusConfig ReadStatusConfig(const std::string& path,
                              const std::function<void(const std::string&)>& log);

} // namespace ox::integ
