// Settings of the status page, through the SDK's settings reader.
#include "config.h"

#include "vudezova-settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ox::integ {

namespace {
// Fills a StatusConfig from the settings file through the vdz_settings reader, starting from the
// defaults in the struct. Numbers that are out of range fall back and are logged. Incomplete or
// unreadable login and TLS settings set protectionBroken instead, which callers must check before
// serving, because the other fields may be partly filled by then.
constexpr off_t kMaxPemBytes = 64 * 1024;

// A PEM file, only when it is a regular file of a sane size.
bool ReadPem(const std::string& path, std::string& text, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks use the open
    // descriptor, so they concern the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        why = "cannot be read";
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
    } else if (st.st_size > kMaxPemBytes) {
        why = "is larger than 64 KiB";
    } else {
        text.resize(size_t(st.st_size));
        ssize_t n = read(fd, text.data(), text.size());
        // A short read counts as a failure, so a file that shrinks meanwhile is not taken in part.
        if (n == ssize_t(text.size())) {
            close(fd);
            return true;
        }
        why = "cannot be read";
    }
    if (fd >= 0)
        close(fd);
    return false;
}

// Lets the C reader call a C++ function object: the context is the address of the caller's log.
void Say(void* context, const char* line) {
    (*static_cast<const std::function<void(const std::string&)>*>(context))(line);
}
} // namespace

StatusConfig ReadStatusConfig(const std::string& path,
                              const std::function<void(const std::string&)>& log) {
    StatusConfig c;
    vdz_settings s;
    vdz_settings_init(&s, "status page", nullptr, 0);
    s.log = Say;
    s.logContext = const_cast<std::function<void(const std::string&)>*>(&log);
    vdz_settings_read(&s, path.c_str());
    auto number = [&](const char* key, int& value, long long min, long long max) {
        value = int(vdz_settings_int(&s, key, value, min, max));
    };
    c.address = vdz_settings_text(&s, "address", c.address.c_str(), 1, 253);
    number("port", c.port, 1, 65535);
    number("log_lines", c.logLines, 0, 1000);
    number("stall_ms", c.stallMs, 100, 3600000);
    number("max_connections", c.maxConnections, 2, 1000);
    number("max_connections_per_address", c.maxPerAddress, 1, 1000);
    number("header_seconds", c.headerSeconds, 1, 600);
    number("max_event_streams", c.maxEventStreams, 1, 1000);
    number("event_stream_seconds", c.eventStreamSeconds, 1, 86400);
    if (c.maxEventStreams >= c.maxConnections) {
        c.maxEventStreams = c.maxConnections / 2;
        vdz_settings_refuse(&s, vdz_settings_find(&s, "max_event_streams"),
                            "must stay below max_connections",
                            std::to_string(c.maxEventStreams).c_str());
    }
    const std::string where = "status page: " + path + ": ";

    c.user = vdz_settings_text(&s, "user", "", 0, 128);
    c.password = vdz_settings_secret(&s, "password", "", 0, 128);
    if (c.user.empty() != c.password.empty()) {
        log(where + "user and password go together; basic authentication needs both");
        c.protectionBroken = true;
    }
    if (c.user.find(':') != std::string::npos) {
        log(where + "user: a user name cannot contain ':'");
        c.protectionBroken = true;
    }

    const std::string cert = vdz_settings_text(&s, "tls_cert", "", 0, 4095);
    const std::string key = vdz_settings_text(&s, "tls_key", "", 0, 4095);
    vdz_settings_done(&s);
    if (!cert.empty() || !key.empty()) {
        std::string why;
        if (cert.empty() || key.empty()) {
            log(where + "tls_cert and tls_key go together; TLS needs both");
            c.protectionBroken = true;
        } else if (!ReadPem(cert, c.certPem, why)) {
            log(where + "tls_cert = " + cert + " " + why);
            c.protectionBroken = true;
        } else if (!ReadPem(key, c.keyPem, why)) {
            log(where + "tls_key = " + key + " " + why);
            c.protectionBroken = true;
        }
    }
    return c;
}

} // namespace ox::integ
