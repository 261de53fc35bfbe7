// The live view's settings: its own file for where it listens and its
// bounds, the status page's file for the login and TLS, so both pages are
// protected alike, and the recorder's for where the recordings are. Read once on the main thread in Load; every value is
// range-checked, a bad one logged and its default used.
#pragma once

#include "livehub.h"
#include "rangecache.h"
#include "vudezova-plugin.h"

#include <string>

namespace ox::live {

struct LiveConfig {
    std::string address; // default: the status page's (loopback unless configured)
    int port = 8090;
    HubLimits limits;
    RangeLimits ranges;
    int idleSeconds = 10;   // a connection that moves no byte for this long is closed
    int preRollSeconds = 5; // the player starts an event this long before it
    // From the status page's settings.
    std::string user, password, certPem, keyPem;
    bool protectionBroken = false; // asked for there but not usable: serve nothing
    int statusPort = 8089;         // where the page finds the cameras' latest pictures
};

LiveConfig ReadLiveConfig(const std::string& path, const std::string& statusPath,
                          const std::string& recorderPath, PluginEventFn post, uint32_t id);

} // namespace ox::live
