// JournalSocket: the test's own listener on the journal's socket; test
// thread only.
#include "journalsocket.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vdztest {

namespace {
const char kDir[] = "/run/systemd/journal";
const char kPath[] = "/run/systemd/journal/socket";
// In the same directory as the socket, so moving it is a plain rename, and under a fixed name, so
// a later run can find it.
const char kAside[] = "/run/systemd/journal/socket.vdz-test-aside";
} // namespace

// On false, the entry still holds the fields read before the bad one. A name that occurs twice
// keeps its last value.
bool ParseJournalEntry(const std::string& d, JournalEntry& e) {
    e.clear();
    size_t at = 0;
    while (at < d.size()) {
        // Whichever of the two comes first tells the form of the field; finding it at the very
        // start means an empty name.
        const size_t end = d.find_first_of("=\n", at);
        if (end == std::string::npos || end == at)
            return false;
        const std::string name = d.substr(at, end - at);
        if (d[end] == '=') {
            const size_t nl = d.find('\n', end);
            if (nl == std::string::npos)
                return false;
            e[name] = d.substr(end + 1, nl - end - 1);
            at = nl + 1;
            continue;
        }
        if (d.size() - end - 1 < 8)
            return false;
        uint64_t length = 0;
        // Starts at the last, most significant byte: 11 00 00 00 00 00 00 00 (hex) gives 17, the
        // length of "logger: two\nlines". The cast keeps bytes above 0x7f from being
        // sign-extended.
        for (int i = 7; i >= 0; --i)
            length = length << 8 | static_cast<unsigned char>(d[end + 1 + i]);
        const size_t value = end + 9;
        // The length comes from the sender, so it is compared with the bytes left first; only then
        // can the subtraction not wrap and the index stay inside the datagram.
        if (length > d.size() - value || d.size() - value - length < 1 || d[value + length] != '\n')
            return false;
        e[name] = d.substr(value, length);
        at = value + length + 1;
    }
    return !e.empty();
}

JournalSocket::JournalSocket(bool bListen) {
    struct stat st;
    if (stat(kDir, &st) != 0) {
        if (mkdir("/run/systemd", 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make /run/systemd");
        if (mkdir(kDir, 0755) != 0)
            throw std::runtime_error("cannot make /run/systemd/journal");
        m_bMadeDir = true;
    }
    // A socket left aside by a test that did not end properly belongs back.
    if (lstat(kAside, &st) == 0 && lstat(kPath, &st) != 0)
        rename(kAside, kPath);
    if (lstat(kPath, &st) == 0) {
        if (rename(kPath, kAside) != 0)
            throw std::runtime_error("cannot move the journal's socket aside");
        m_bMovedAside = true;
    }
    if (!bListen)
        return;
    m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("cannot bind the journal's socket: ") +
                                 std::strerror(errno));
}

JournalSocket::~JournalSocket() {
    if (m_Fd >= 0) {
        close(m_Fd);
        // The socket file outlives the descriptor, and rmdir below removes only an empty
        // directory, so it has to go first.
        unlink(kPath);
    }
    if (m_bMovedAside)
        rename(kAside, kPath);
    if (m_bMadeDir)
        rmdir(kDir);
}

// Takes what the kernel has queued, one datagram per recv, without waiting; call it once the
// sender is done. Pointers into the result hold only until a later call, Dump's included, appends
// more.
const std::vector<JournalEntry>& JournalSocket::Entries() {
    pollfd p = {m_Fd, POLLIN, 0};
    while (m_Fd >= 0 && poll(&p, 1, 0) > 0) {
        static char buf[1 << 16];
        const ssize_t n = recv(m_Fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        JournalEntry e;
        // Keeps a malformed datagram whole beside any fields already read from it, so that Dump
        // shows it.
        if (!ParseJournalEntry(std::string(buf, static_cast<size_t>(n)), e))
            e["UNPARSED"] = std::string(buf, static_cast<size_t>(n));
        m_Entries.push_back(e);
    }
    return m_Entries;
}

std::string JournalSocket::Dump() {
    std::string all;
    for (const JournalEntry& e : Entries()) {
        for (const auto& [name, value] : e)
            all += name + "=" + value + " | ";
        all += "\n";
    }
    return all;
}

} // namespace vdztest
