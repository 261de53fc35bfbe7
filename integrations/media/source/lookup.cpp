// Bounded host name lookups with glibc's asynchronous getaddrinfo_a, on a
// camera's thread. The lookup runs on glibc's own thread, in glibc's code:
// one given up on may go on after this plugin is unloaded without running
// any code of ours.
#include "lookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <ctime>
#include <netdb.h>

namespace ox::media {

bool FindUrlHost(const std::string& url, UrlHost& out) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return false;
    std::string name = url.substr(0, scheme);
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t start = scheme + 3;
    const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', authorityEnd == url.size() ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= start)
        start = at + 1;
    size_t end;
    if (start < url.size() && url[start] == '[') {
        end = url.find(']', start);
        if (end == std::string::npos)
            return false;
        out.host = url.substr(start + 1, end - start - 1);
        ++end;
    } else {
        end = std::min(url.find_first_of(":/?#", start), url.size());
        out.host = url.substr(start, end - start);
    }
    out.at = start;
    out.size = end - start;
    out.replaceable = name == "rtsp" || name == "rtp" || name == "udp" || name == "tcp";
    return !out.host.empty();
}

bool LookUp(const std::string& host, int64_t timeoutUs, const std::atomic<bool>& stop,
            std::string& address, std::string& error) {
    unsigned char numeric[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), numeric) == 1 ||
        inet_pton(AF_INET6, host.c_str(), numeric) == 1) {
        address = host;
        return true;
    }
    if (stop.load()) {
        error = "stopped while looking up " + host;
        return false;
    }
    // Kept alive until glibc is done with it: freed here when the lookup
    // ends or is cancelled, else left to glibc.
    struct Request {
        std::string name;
        addrinfo hints{};
        gaicb cb{};
    };
    auto* r = new Request;
    r->name = host;
    r->hints.ai_socktype = SOCK_STREAM;
    r->cb.ar_name = r->name.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[] = {&r->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete r;
        error = "cannot look up " + host;
        return false;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc = EAI_INPROGRESS;
    for (;;) {
        rc = gai_error(&r->cb);
        if (rc != EAI_INPROGRESS)
            break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t spent =
            (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
        if (stop.load() || spent >= timeoutUs)
            break;
        // In short steps, so that a stop is seen soon.
        const int64_t step = std::min<int64_t>(timeoutUs - spent, 100000);
        const timespec wait{time_t(step / 1000000), long(step % 1000000) * 1000};
        const gaicb* waiting[] = {&r->cb};
        gai_suspend(waiting, 1, &wait);
    }
    if (rc == EAI_INPROGRESS) {
        if (gai_cancel(&r->cb) == EAI_CANCELED || gai_error(&r->cb) != EAI_INPROGRESS) {
            if (r->cb.ar_result)
                freeaddrinfo(r->cb.ar_result);
            delete r;
        } // else glibc still holds it: left to it
        error = stop.load() ? "stopped while looking up " + host
                            : "the lookup of " + host + " took longer than the time-out";
        return false;
    }
    bool ok = false;
    if (rc != 0) {
        error = "cannot look up " + host + ": " + gai_strerror(rc);
    } else {
        for (const addrinfo* a = r->cb.ar_result; a && !ok; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {0};
            const void* where =
                a->ai_family == AF_INET
                    ? static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                    : static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
            if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
                inet_ntop(a->ai_family, where, text, sizeof text) != nullptr) {
                address = text;
                ok = true;
            }
        }
        if (!ok)
            error = "cannot look up " + host + ": no address";
    }
    if (r->cb.ar_result)
        freeaddrinfo(r->cb.ar_result);
    delete r;
    return ok;
}

bool ResolveUrl(const std::string& url, int64_t timeoutUs, const std::atomic<bool>& stop,
                std::string& resolved, std::string& error) {
    resolved = url;
    UrlHost h;
    if (!FindUrlHost(url, h))
        return true; // no network host: nothing to look up
    std::string address;
    if (!LookUp(h.host, timeoutUs, stop, address, error))
        return false;
    if (h.replaceable && address != h.host)
        resolved = url.substr(0, h.at) +
                   (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                   url.substr(h.at + h.size);
    return true;
}

} // namespace ox::media
