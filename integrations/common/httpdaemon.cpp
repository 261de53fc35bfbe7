// Starting an HTTP daemon, and its small shared answers (see httpdaemon.h).
#include "httpdaemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

namespace ox::integ {

// Turns a listen description into libmicrohttpd flags and options, starts the daemon, and gives
// its handlers and log lines small helpers. StartHttpDaemon adds address and TLS entries to the
// caller's options, closes the list, and reports the bound port, which ServedUrl can then print.
// SameSecret and TextResponse keep no state between calls.
MHD_Daemon* StartHttpDaemon(const HttpListen& where, unsigned flags,
                            std::vector<MHD_OptionItem> options, MHD_AccessHandlerCallback handler,
                            void* cls, int& port, std::string& error) {
    // Both live at function scope because address points into one of them until MHD_start_daemon
    // has read it.
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* address = nullptr;
    if (!where.listen) {
        flags |= MHD_USE_NO_LISTEN_SOCKET;
    } else if (inet_pton(AF_INET, where.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(uint16_t(where.port));
        address = reinterpret_cast<const sockaddr*>(&v4);
    } else if (inet_pton(AF_INET6, where.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(uint16_t(where.port));
        address = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        error = "not a numeric address: " + where.address;
        return nullptr;
    }
    if (!where.certPem.empty()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            error = "the HTTP library was built without TLS";
            return nullptr;
        }
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(where.certPem.data())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(where.keyPem.data())});
        // TLS 1.2 or later only.
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                           const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
    }
    if (address)
        options.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(address)});
    // The library stops reading the array here, so this entry must come last; an earlier end
    // marker among the caller's options would hide the address and TLS entries.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon* daemon = MHD_start_daemon(flags, uint16_t(where.port), nullptr, nullptr, handler,
                                          cls, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!daemon) {
        error = std::strerror(errno);
        return nullptr;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    // With where.port 0 the system picks the port, so the real number has to be read back from the
    // daemon.
    port = info ? info->port : where.port;
    return daemon;
}

std::string ServedUrl(const std::string& address, int port, bool tls) {
    return std::string(tls ? "https://" : "http://") +
           (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(port) + "/";
}

std::string LoginNote(bool login, bool tls) {
    if (!login)
        return "";
    return !tls ? " (basic authentication without TLS: the password crosses the network readable)"
                : " (basic authentication)";
}

bool SameSecret(const char* a, const std::string& b) {
    const size_t n = a ? std::strlen(a) : 0;
    unsigned diff = n != b.size();
    // Runs over the whole of b without stopping at a mismatch. For "ab" against "abc", diff starts
    // at 1 and the third round compares 0 with 'c'.
    for (size_t i = 0; i < b.size(); ++i)
        diff |= unsigned(uint8_t(i < n ? a[i] : 0) ^ uint8_t(b[i]));
    return diff == 0;
}

namespace {
void FreeString(void* p) { delete static_cast<std::string*>(p); }
} // namespace

MHD_Response* TextResponse(std::string text) {
    // On the heap because the response uses these bytes in place after this function returns;
    // FreeString deletes the string when the library is done.
    auto* body = new std::string(std::move(text));
    MHD_Response* r =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                               FreeString, body);
    // Without a response the callback never runs, so the string is still ours to free.
    if (!r)
        delete body;
    return r;
}

} // namespace ox::integ
