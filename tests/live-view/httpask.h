// Plain HTTP/1.0 asks of a server on loopback for the in-process live view
// tests: sent at once, their answers read as they arrive or to the end.
#pragma once

#include "testsupport.h"

#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace livetest {

// A GET with `headers` (each ending in CRLF); the connection, or -1.
inline int Request(int port, const std::string& path, const std::string& headers = "") {
    const int fd = vdztest::ConnectLoopback(port);
    if (fd < 0)
        return -1;
    const std::string req = "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

// What has arrived on fd so far, without waiting.
inline bool Arrived(int fd, std::string& into) {
    char buf[65536];
    bool any = false;
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0; any = true)
        into.append(buf, size_t(n));
    return any;
}

// The whole answer, to the connection's end; the connection is closed.
inline std::string Answer(int fd) { return vdztest::ReadToEnd(fd); }

} // namespace livetest
