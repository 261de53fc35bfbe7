// The status page's HTTP server on libmicrohttpd.
//
// Fuzzing and tests enter the request handling in two places: Route() (in
// routes.cpp) decides every reply from a method and a request target, and
// CStatusServer::AddConnection hands a connected socket (one end of a
// socketpair) to a server started with ServerOptions::listen false, so
// the library's own request parsing runs on whatever bytes arrive.
#include "server.h"

#include "catalogue.h"
#include "httpdaemon.h"
#include "routes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ox::integ {

// Runs libmicrohttpd on one internal thread beside a ticker thread. Requests arrive through
// ServerCallbacks::Request at Answer, which checks the login, asks Route for the reply and queues
// it. An event stream gets a Stream object, from which the library pulls text through ReadStream;
// when nothing is new its connection is suspended until Tick wakes it. The stream list, the
// suspended flags and the stopping flag share m_StreamMutex. Stop joins the ticker, resumes the
// streams and then stops the library, in that order.
struct CStatusServer::Stream {
    CStatusServer* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::string pending; // the event being sent
    // Bytes of pending already handed to the library; once it equals pending's size, ReadStream
    // looks for the next event.
    size_t sent = 0;
    // The StatusVersion read just before pending was built, compared with the current one to
    // decide whether to send again.
    uint64_t version = 0;
    // Looked at between events, so reaching the end of the lifetime does not cut an event in half.
    int64_t endMs = 0;
    // Under the server's m_StreamMutex; not marked, as the analysis cannot
    // tell that `server` is the object whose lock is held.
    bool suspended = false;
};

struct CStatusServer::Peer {
    int fd = -1;
    int64_t sinceMs = 0; // waiting for headers since then
    bool waiting = true;
};

namespace {
using namespace std::chrono;

// While Start runs, the library's complaints (cannot bind, bad key) become
// the error text; afterwards they are dropped, so no client can fill the log.
thread_local std::string* t_pStartLog = nullptr;

// The pointer is thread-local, so messages from the library's own thread find it null and are
// dropped even while Start is still running.
void Log(void*, const char* format, va_list args) {
    if (!t_pStartLog)
        return;
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!t_pStartLog->empty())
        *t_pStartLog += "; ";
    *t_pStartLog += line;
}

// Strict base64 (RFC 4648 alphabet, padding optional); false on anything else.
bool FromBase64(const std::string& in, std::string& out) {
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    size_t end = in.size();
    while (end > 0 && in[end - 1] == '=' && in.size() - end < 2)
        --end;
    for (size_t i = 0; i < end; ++i) {
        const char c = in[i];
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0)
            return false;
        bits = (bits << 6) | uint32_t(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xff);
        }
    }
    return count < 6;
}

// The user and password of an Authorization header of the Basic scheme,
// the scheme's name in any case (as HTTP has it); false for any other.
bool BasicCredentials(const char* header, std::string& user, std::string& password) {
    if (header == nullptr)
        return false;
    std::string h = header;
    if (h.size() > 4096)
        return false;
    size_t at = h.find_first_not_of(" \t");
    if (at == std::string::npos || h.size() - at < 6 ||
        strncasecmp(h.c_str() + at, "basic", 5) != 0 || (h[at + 5] != ' ' && h[at + 5] != '\t'))
        return false;
    at = h.find_first_not_of(" \t", at + 5);
    if (at == std::string::npos)
        return false;
    const size_t end = h.find_last_not_of(" \t") + 1;
    std::string decoded;
    if (!FromBase64(h.substr(at, end - at), decoded))
        return false;
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// A recorded segment as a download, or nullptr: only a regular file of the
// recorder's naming in the camera's own directory, never through a link
// (the catalogue and the documents that name it are data, not orders).
MHD_Response* FileResponse(const std::string& path, const std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return nullptr;
    const std::string dir = path.substr(0, slash), file = path.substr(slash + 1);
    if (!media::SegmentFileName(dir.substr(dir.rfind('/') + 1), file))
        return nullptr;
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return nullptr;
    int fd = openat(dirFd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    close(dirFd);
    struct stat st {};
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    MHD_Response* r = MHD_create_response_from_fd64(uint64_t(st.st_size), fd); // owns fd
    if (!r) {
        close(fd);
        return nullptr;
    }
    bool plain = !name.empty();
    for (char c : name)
        plain = plain &&
                (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_');
    MHD_add_response_header(
        r, "Content-Disposition",
        ("attachment; filename=\"" + (plain ? name : "segment.mp4") + "\"").c_str());
    return r;
}
} // namespace

struct ServerCallbacks {
    static MHD_Result Request(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char*, size_t* bodySize, void** state) {
        // The library keeps a connection alive only for an answer given
        // after the request is read whole, so a GET is answered at the
        // second call; anything else is refused at once and the
        // connection closed, its body unread.
        static int s_HeadersRead;
        if (*state == nullptr)
            static_cast<CStatusServer*>(cls)->HeadersIn(c);
        const bool read = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
        if (read && *state == nullptr) {
            *state = &s_HeadersRead;
            return MHD_YES;
        }
        if (read && *bodySize != 0) {
            *bodySize = 0; // a body on a GET is read and dropped
            return MHD_YES;
        }
        return MHD_Result(static_cast<CStatusServer*>(cls)->Answer(c, url, method));
    }
    static ssize_t Read(void* cls, uint64_t, char* buf, size_t max) {
        auto* s = static_cast<CStatusServer::Stream*>(cls);
        return ssize_t(s->server->ReadStream(*s, buf, max));
    }
    static void Free(void* cls) {
        auto* s = static_cast<CStatusServer::Stream*>(cls);
        s->server->EndStream(s);
    }
    static void Connection(void* cls, MHD_Connection* c, void** context,
                           MHD_ConnectionNotificationCode code) {
        static_cast<CStatusServer*>(cls)->OnConnection(c, context,
                                                       code == MHD_CONNECTION_NOTIFY_STARTED);
    }
    static void Completed(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
        static_cast<CStatusServer*>(cls)->RequestDone(c);
    }
};

void CStatusServer::OnConnection(MHD_Connection* c, void** context, bool started) {
    CMutexLock lock(m_PeerMutex);
    if (started) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto* peer = new Peer;
        peer->fd = info ? info->connect_fd : -1;
        peer->sinceMs = NowMs();
        m_Peers.push_back(peer);
        *context = peer;
    } else if (*context != nullptr) {
        auto* peer = static_cast<Peer*>(*context);
        std::erase(m_Peers, peer);
        delete peer;
        *context = nullptr;
    }
}

CStatusServer::Peer* CStatusServer::PeerOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
}

void CStatusServer::HeadersIn(MHD_Connection* c) {
    CMutexLock lock(m_PeerMutex);
    if (Peer* peer = PeerOf(c))
        peer->waiting = false;
}

void CStatusServer::RequestDone(MHD_Connection* c) {
    CMutexLock lock(m_PeerMutex);
    if (Peer* peer = PeerOf(c)) {
        peer->waiting = true; // the next request's headers
        peer->sinceMs = NowMs();
    }
}

void CStatusServer::EndLateHeaders(int64_t nowMs) {
    CMutexLock lock(m_PeerMutex);
    for (Peer* peer : m_Peers)
        if (peer->waiting && peer->fd >= 0 &&
            nowMs - peer->sinceMs > int64_t(m_Options.headerSeconds) * 1000) {
            // The library sees the end of the connection and closes it; the
            // socket is still its own until it says so (under this lock).
            shutdown(peer->fd, SHUT_RDWR);
            peer->waiting = false;
        }
}

bool CStatusServer::Start(const ServerOptions& options, std::string& error) {
    Stop();
    m_Options = options;
    {
        CMutexLock lock(m_StreamMutex);
        m_bStopping = false;
    }
    {
        CMutexLock lock(m_TickMutex);
        m_bTickerStop = false;
    }
    m_Listen.address = m_Options.address;
    m_Listen.port = m_Options.port;
    m_Listen.listen = m_Options.listen;
    m_Listen.certPem = m_Options.certPem;
    m_Listen.keyPem = m_Options.keyPem;
    std::string startLog;
    t_pStartLog = &startLog;
    m_pDaemon = integ::StartHttpDaemon(
        m_Listen, MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG,
        {
            {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&Log), nullptr},
            {MHD_OPTION_CONNECTION_LIMIT, m_Options.maxConnections, nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, m_Options.idleSeconds, nullptr},
            {MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_Options.maxPerAddress, nullptr},
            {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&ServerCallbacks::Connection), this},
            {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&ServerCallbacks::Completed), this},
        },
        &ServerCallbacks::Request, this, m_Port, error);
    t_pStartLog = nullptr;
    if (!m_pDaemon) {
        if (!startLog.empty())
            error = startLog; // the library's own words say more than errno
        return false;
    }
    m_Ticker = std::thread([this] { Tick(); });
    return true;
}

void CStatusServer::Stop() {
    if (m_Ticker.joinable()) {
        {
            // The flag changes under the mutex Tick holds between testing it and sleeping;
            // otherwise the wake-up could fall into that gap and be missed. The join must come
            // before the daemon is stopped, because the ticker resumes its connections.
            CMutexLock lock(m_TickMutex);
            m_bTickerStop = true;
        }
        m_TickWake.NotifyAll();
        m_Ticker.join();
    }
    // Covers a second Stop and one after a failed Start.
    if (!m_pDaemon)
        return;
    // The library must not be stopped with a connection suspended: wake
    // every stream to its end first, and give the ones that cannot finish
    // (a client that reads nothing) a moment to be resumed.
    {
        CMutexLock lock(m_StreamMutex);
        // Answer and ReadStream test this under the same lock, so from here on no stream is added
        // and none suspends itself again.
        m_bStopping = true;
        for (Stream* s : m_Streams)
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->connection);
            }
        const auto deadline = steady_clock::now() + 1s;
        while (!m_Streams.empty() && m_StreamsGone.WaitUntil(m_StreamMutex, deadline)) {
        }
    }
    // Streams still left after the second are freed in this call through EndStream, which takes
    // m_StreamMutex, so the lock has to be released by now.
    MHD_stop_daemon(m_pDaemon);
    m_pDaemon = nullptr;
}

bool CStatusServer::AddConnection(int fd) {
    // One end of a socketpair has no peer address, so a bare Unix family is passed, with a length
    // that covers the family alone.
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    return m_pDaemon && MHD_add_connection(m_pDaemon, fd, reinterpret_cast<sockaddr*>(&peer),
                                           sizeof peer.sun_family) == MHD_YES;
}

bool CStatusServer::Authorized(MHD_Connection* c) const {
    if (m_Options.user.empty())
        return true;
    std::string user, password;
    const bool given = BasicCredentials(MHD_lookup_connection_value(c, MHD_HEADER_KIND,
                                                                    MHD_HTTP_HEADER_AUTHORIZATION),
                                        user, password);
    // Both compared always, so the time says nothing of which was wrong.
    const bool userOk = SameSecret(given ? user.c_str() : nullptr, m_Options.user);
    const bool passwordOk = SameSecret(given ? password.c_str() : nullptr, m_Options.password);
    return given && userOk && passwordOk;
}

int CStatusServer::Answer(MHD_Connection* c, const char* url, const char* method) {
    MHD_Response* response = nullptr;
    unsigned status = 0;
    if (!Authorized(c)) {
        response = TextResponse("sign in\n");
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
        MHD_Result queued = MHD_queue_basic_auth_fail_response(c, "vuDezova", response);
        MHD_destroy_response(response);
        return queued;
    }
    const StatusSources sources{m_View, m_pCameras};
    HttpReply reply = Route(method ? method : "", url ? url : "", sources);
    if (reply.eventStream && std::strcmp(method, "HEAD") == 0) {
        reply.eventStream = false;
        reply.body.clear();
    }
    if (reply.eventStream) {
        auto* s = new Stream;
        s->server = this;
        s->connection = c;
        s->version = StatusVersion(sources);
        s->pending = reply.body + EventText(StatusDocument(sources));
        s->endMs = NowMs() + int64_t(m_Options.eventStreamSeconds) * 1000;
        bool room;
        {
            CMutexLock lock(m_StreamMutex);
            room = !m_bStopping && m_Streams.size() < size_t(m_Options.maxEventStreams);
            if (room)
                m_Streams.push_back(s);
        }
        if (room) {
            response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                         &ServerCallbacks::Read, s,
                                                         &ServerCallbacks::Free);
            if (!response) {
                EndStream(s);
                return MHD_NO;
            }
            status = 200;
        } else {
            delete s;
            reply.status = 503;
            reply.contentType = "text/plain; charset=utf-8";
            reply.body = "too many event streams\n";
        }
    }
    if (!response && !reply.filePath.empty()) {
        response = FileResponse(reply.filePath, reply.fileName);
        status = response ? 200 : 404;
        if (!response) {
            reply.status = 404;
            reply.contentType = "text/plain; charset=utf-8";
            reply.body = "not found\n";
        }
    }
    if (!response) {
        response = TextResponse(std::move(reply.body));
        status = reply.status;
        if (!response)
            return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (!reply.allow.empty())
        MHD_add_response_header(response, "Allow", reply.allow.c_str());
    if (status == 503) {
        // A refused stream must not go on holding a connection.
        MHD_add_response_header(response, "Retry-After", "5");
        MHD_add_response_header(response, "Connection", "close");
    }
    MHD_Result queued = MHD_queue_response(c, status, response);
    MHD_destroy_response(response);
    return queued;
}

long CStatusServer::ReadStream(Stream& s, char* buf, size_t max) {
    // A new document is looked for when the previous event is completely handed over, which is how
    // a slow client skips the states in between.
    if (s.sent == s.pending.size()) {
        s.pending.clear();
        s.sent = 0;
        if (NowMs() >= s.endMs)
            return MHD_CONTENT_READER_END_OF_STREAM;
        const StatusSources sources{m_View, m_pCameras};
        const uint64_t version = StatusVersion(sources);
        if (version == s.version) {
            // The stopping test, the flag and the suspension are one step under the lock.
            // Otherwise Stop or WakeStreams could pass in between and leave the connection asleep.
            CMutexLock lock(m_StreamMutex);
            if (m_bStopping)
                return MHD_CONTENT_READER_END_OF_STREAM;
            // Nothing new: sleep until the ticker wakes the streams.
            s.suspended = true;
            MHD_suspend_connection(s.connection);
            // Zero means no data for now; being suspended, the connection is not asked again until
            // it is resumed.
            return 0;
        }
        s.version = version;
        s.pending = EventText(StatusDocument(sources));
    }
    {
        CMutexLock lock(m_StreamMutex);
        if (m_bStopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // An event larger than the buffer goes out in pieces: 40,000 bytes with a max of 16,384 take
    // three calls, the last with 7,232.
    const size_t n = std::min(max, s.pending.size() - s.sent);
    std::memcpy(buf, s.pending.data() + s.sent, n);
    s.sent += n;
    return long(n);
}

void CStatusServer::EndStream(Stream* s) {
    {
        // Taken off the list before it is deleted, so Stop and WakeStreams, which walk the list
        // under this lock, do not meet a dead pointer.
        CMutexLock lock(m_StreamMutex);
        std::erase(m_Streams, s);
    }
    m_StreamsGone.NotifyAll();
    delete s;
}

// Streams are woken whether or not anything changed; ReadStream compares versions and suspends
// again if there is nothing to send.
void CStatusServer::WakeStreams() {
    CMutexLock lock(m_StreamMutex);
    for (Stream* s : m_Streams)
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
}

void CStatusServer::Tick() {
    CMutexLock lock(m_TickMutex);
    while (!m_bTickerStop) {
        lock.Unlock();
        const int64_t now = NowMs();
        m_View.Tick(now, ResidentBytes());
        EndLateHeaders(now);
        if (m_pCameras)
            m_pCameras->Work(now);
        WakeStreams();
        lock.Lock();
        const auto deadline = steady_clock::now() + milliseconds(m_Options.tickMs);
        while (!m_bTickerStop && m_TickWake.WaitUntil(m_TickMutex, deadline)) {
        }
    }
}

} // namespace ox::integ
