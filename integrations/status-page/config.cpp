// Settings of the status page.
#include "config.h"

#include "settingsfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ox::integ {

namespace {
constexpr off_t kMaxPemBytes = 64 * 1024;

// A PEM file, only when it is a regular file of a sane size.
bool ReadPem(const std::string& path, std::string& text, std::string& why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        why = "cannot be read";
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_size > kMaxPemBytes) {
        why = "larger than 64 KiB";
    } else {
        text.resize(size_t(st.st_size));
        ssize_t n = read(fd, text.data(), text.size());
        if (n == ssize_t(text.size())) {
            close(fd);
            return true;
        }
        why = "cannot be read";
    }
    if (fd >= 0) close(fd);
    return false;
}
} // namespace

StatusConfig ReadStatusConfig(const std::string& path,
                              const std::function<void(const std::string&)>& log) {
    StatusConfig c;
    CSettingsFile f;
    f.Load(path);
    const std::string where = "status page: " + path + ": ";
    auto number = [&](const char* key, int& value, long min, long max) {
        const std::string text = f.Get(key);
        if (text.empty()) return;
        errno = 0;
        char* end = nullptr;
        long v = std::strtol(text.c_str(), &end, 10);
        if (errno || *end || v < min || v > max) {
            log(where + key + " = " + text + ": not a number from " + std::to_string(min) +
                " to " + std::to_string(max) + "; using " + std::to_string(value));
            return;
        }
        value = int(v);
    };
    c.address = f.Get("address", c.address);
    number("port", c.port, 1, 65535);
    number("log_lines", c.logLines, 1, 1000);
    number("stall_ms", c.stallMs, 100, 600000);
    number("max_connections", c.maxConnections, 2, 1000);
    number("max_event_streams", c.maxEventStreams, 1, 1000);
    number("event_stream_seconds", c.eventStreamSeconds, 1, 86400);
    if (c.maxEventStreams >= c.maxConnections) {
        log(where + "max_event_streams = " + std::to_string(c.maxEventStreams) +
            ": must stay below max_connections (" + std::to_string(c.maxConnections) +
            "); using " + std::to_string(c.maxConnections / 2));
        c.maxEventStreams = c.maxConnections / 2;
    }

    c.user = f.Get("user");
    c.password = f.Get("password");
    if (c.user.empty() != c.password.empty()) {
        log(where + "user and password go together; basic authentication needs both");
        c.protectionBroken = true;
    }
    if (c.user.find(':') != std::string::npos) {
        log(where + "user: a user name cannot contain ':'");
        c.protectionBroken = true;
    }

    const std::string cert = f.Get("tls_cert"), key = f.Get("tls_key");
    if (!cert.empty() || !key.empty()) {
        std::string why;
        if (cert.empty() || key.empty()) {
            log(where + "tls_cert and tls_key go together; TLS needs both");
            c.protectionBroken = true;
        } else if (!ReadPem(cert, c.certPem, why)) {
            log(where + "tls_cert = " + cert + ": " + why);
            c.protectionBroken = true;
        } else if (!ReadPem(key, c.keyPem, why)) {
            log(where + "tls_key = " + key + ": " + why);
            c.protectionBroken = true;
        }
    }
    return c;
}

} // namespace ox::integ
