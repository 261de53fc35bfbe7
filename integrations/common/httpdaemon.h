// What the integration plugins' HTTP servers share on libmicrohttpd: where
// and how a daemon listens (a numeric address, TLS 1.2 or later from
// certificates in memory), the comparison of a login's secrets, and a text
// answer. Called from the servers' Start on the main thread (or a test),
// and from their request handlers on the library's threads.
#pragma once

#include <microhttpd.h>

#include <string>
#include <vector>

namespace ox::integ {

struct HttpListen {
    std::string address;         // numeric, IPv4 or IPv6
    int port = 0;                // 0: any free port
    bool listen = true;          // false: no socket of its own (connections are handed in)
    std::string certPem, keyPem; // TLS when certPem is set; kept by the caller while it runs
};

// Starts a daemon answering with handler(cls, ...), with `flags` and
// `options` besides the address and TLS ones. Nullptr with `error` set
// (errno's text when the library says no more); otherwise `port` is the
// one bound.
MHD_Daemon* StartHttpDaemon(const HttpListen& where, unsigned flags,
                            std::vector<MHD_OptionItem> options, MHD_AccessHandlerCallback handler,
                            void* cls, int& port, std::string& error);

// "http://127.0.0.1:8089/" ("https://", "[::1]" as it applies): where a
// server's log line says it serves.
std::string ServedUrl(const std::string& address, int port, bool tls);
// What that log line adds about the login: nothing without one.
std::string LoginNote(bool login, bool tls);

// Constant time in the contents, so a guess learns nothing from timing.
bool SameSecret(const char* a, const std::string& b);

// `text` as a response that owns its copy; nullptr when out of memory.
MHD_Response* TextResponse(std::string text);

} // namespace ox::integ
