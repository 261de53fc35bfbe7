// The status page's HTTP server thread.
#include "httpserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ox::integ {

namespace {
constexpr size_t kMaxRequest = 8192;
constexpr size_t kMaxPending = 1 << 20; // an SSE client this far behind is dropped
constexpr int64_t kTickMs = 500;
constexpr int64_t kRequestTimeoutMs = 10000; // to send a whole request
constexpr size_t kMaxClients = 64;

std::string Response(const char* status, const char* type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}
} // namespace

bool CStatusServer::Start(const std::string& address, int port, std::string& error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        len = sizeof *v6;
    } else {
        error = "not a numeric address: " + address;
        return false;
    }
    m_Listen = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (m_Listen >= 0) setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_Listen < 0 || bind(m_Listen, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        listen(m_Listen, 16) != 0 || pipe2(m_Wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::strerror(errno);
        Stop();
        return false;
    }
    m_Thread = std::thread([this] { Run(); });
    return true;
}

void CStatusServer::Stop() {
    if (m_Thread.joinable()) {
        char b = 1;
        (void)!write(m_Wake[1], &b, 1);
        m_Thread.join();
    }
    for (Client& c : m_Clients) close(c.fd);
    m_Clients.clear();
    for (int* fd : {&m_Listen, &m_Wake[0], &m_Wake[1]})
        if (*fd >= 0) close(*fd), *fd = -1;
}

void CStatusServer::Accept() {
    for (;;) {
        int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (m_Clients.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        Client c;
        c.fd = fd;
        c.acceptedMs = NowMs();
        m_Clients.push_back(std::move(c));
    }
}

void CStatusServer::Answer(Client& c) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (c.in.size() > kMaxRequest) {
            c.out = Response("431 Request Header Fields Too Large", "text/plain", "too large\n");
            c.closeWhenSent = true;
        }
        return;
    }
    std::string line = c.in.substr(0, c.in.find("\r\n"));
    c.in.clear();
    c.closeWhenSent = true;
    std::string method = line.substr(0, line.find(' '));
    size_t p = line.find(' ');
    std::string path = p == std::string::npos ? "" : line.substr(p + 1, line.find(' ', p + 1) - p - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" && method != "HEAD") {
        c.out = Response("405 Method Not Allowed", "text/plain", "GET only\n");
    } else if (path == "/") {
        c.out = Response("200 OK", "text/html; charset=utf-8", StatusPage(m_View.Snapshot()));
    } else if (path == "/status.json") {
        c.out = Response("200 OK", "application/json", ToJson(m_View.Snapshot()) + "\n");
    } else if (path == "/metrics") {
        c.out = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                         ToMetrics(m_View.Snapshot()));
    } else if (path == "/events") {
        c.sse = true;
        c.closeWhenSent = false;
        c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\n"
                "retry: 1000\n\ndata: " + ToJson(m_View.Snapshot()) + "\n\n";
    } else {
        c.out = Response("404 Not Found", "text/plain", "not found\n");
    }
    if (method == "HEAD" && !c.sse) c.out = c.out.substr(0, c.out.find("\r\n\r\n") + 4);
}

bool CStatusServer::Flush(Client& c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.out.erase(0, size_t(n));
    }
    return !c.closeWhenSent;
}

void CStatusServer::Run() {
    int64_t nextTick = 0;
    for (;;) {
        std::vector<pollfd> fds{{m_Wake[0], POLLIN, 0}, {m_Listen, POLLIN, 0}};
        for (const Client& c : m_Clients)
            fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        poll(fds.data(), fds.size(), 200);
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) Accept();

        const int64_t now = NowMs();
        if (now >= nextTick) {
            m_View.Tick(now, ResidentBytes());
            nextTick = now + kTickMs;
        }
        const uint64_t version = m_View.Version();
        std::string event;
        if (version != m_SentVersion) {
            event = "data: " + ToJson(m_View.Snapshot()) + "\n\n";
            m_SentVersion = version;
        }
        for (size_t i = 0; i < m_Clients.size();) {
            Client& c = m_Clients[i];
            bool alive = true;
            short rev = i + 2 < fds.size() && fds[i + 2].fd == c.fd ? fds[i + 2].revents : 0;
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
                char buf[2048];
                ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) alive = false;
                else if (n > 0 && !c.sse) {
                    c.in.append(buf, size_t(n));
                    Answer(c);
                }
            }
            if (alive && !c.sse && c.out.empty() && now - c.acceptedMs > kRequestTimeoutMs)
                alive = false;
            if (alive && c.sse && !event.empty()) c.out += event;
            if (alive && c.out.size() > kMaxPending) alive = false;
            if (alive && !c.out.empty()) alive = Flush(c);
            if (alive) {
                ++i;
            } else {
                close(c.fd);
                m_Clients.erase(m_Clients.begin() + long(i));
                fds.erase(fds.begin() + long(i) + 2);
            }
        }
    }
}

} // namespace ox::integ
