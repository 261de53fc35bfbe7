// The live view's HTTP server on libmicrohttpd.
#include "server.h"

#include "catalogue.h"
#include "httpdaemon.h"

#include <cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ox::live {

namespace {
using namespace std::chrono;
using integ::SameSecret;
using integ::TextResponse;
constexpr int kSocketBytes = 128 * 1024;
// What one time line request may cover.
constexpr int64_t kMaxWindowUs = int64_t(31) * 24 * 3600 * 1000000;
// 8 << 20 is 8,388,608 bytes. AnswerSnapshot compares with <=, so a file of exactly this size is
// still sent and one a byte longer gets a 404.
constexpr uint64_t kMaxSnapshotBytes = uint64_t(8) << 20;
// A pin request's body, as the bus takes it; how long its reply may take.
constexpr size_t kMaxPinBody = 4096;
// Checked only on the ticker's passes, about a second apart, so a request without a reply gets its
// 504 some 5 to 6 seconds after it was sent.
constexpr auto kPinDeadline = 5s;
// Replies reach every plugin whose mask takes them: keys of our own.
constexpr uint32_t kPinKeyBase = 0x4C560000u; // "LV", then 16 bits
// The state of a read request once its header is in.
int g_HeadersRead;

// Wall time since the epoch in microseconds, the unit of the from and to times. Deadlines here use
// steady_clock instead, so setting the system clock neither stretches nor cuts them.
int64_t NowUs() {
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// What a live response carries as its callback argument: made in Answer once the hub has accepted
// the viewer, read by Read, and deleted by Free, which also takes the viewer out of the hub.
struct Stream {
    CLiveHub* hub;
    CLiveHub::Viewer* viewer;
};

// A range sent while it is written: its file from `first` on.
struct RangeWrite {
    // Shared with the cache, so the object outlives its cache entry for as long as this response
    // is being sent.
    std::shared_ptr<CGrowingFile> file;
    // Owned: opened in AnswerRange for this one response and closed in FreeRange.
    int fd;
    uint64_t first;
    // Handed to Available with each read, as that is the connection to wake when more is written.
    MHD_Connection* c;
};
constexpr size_t kRangeBlock = 256 * 1024;
} // namespace

// A pin request from its header to its answer. Once sent, the reply and
// status are written by whoever answers it, under m_PinMutex.
struct CLiveServer::PinAsk {
    // Filled piece by piece in Request, at most kMaxPinBody bytes, and parsed in AnswerPin once
    // whole.
    std::string body;
    bool bTooLarge = false, bAnswered = false;
    uint32_t key = 0; // 0: not sent
    unsigned status = 0;
    std::string reply;
    // Set along with key and sentAt when the request is sent. Whoever answers it needs this to
    // resume the connection.
    MHD_Connection* c = nullptr;
    steady_clock::time_point sentAt;
};

// The hub and the time line's reader know a connection only as a void pointer; these two functions
// are where it becomes the library's type again.
void SuspendConnection(void* c) { MHD_suspend_connection(static_cast<MHD_Connection*>(c)); }
void ResumeConnection(void* c) { MHD_resume_connection(static_cast<MHD_Connection*>(c)); }

// The C entry points given to libmicrohttpd. The meaning of cls differs: the server for Request
// and Completed, a Stream for Read and Free, a RangeWrite for ReadRange and FreeRange. The server
// names this struct a friend, so they reach its private methods.
struct LiveCallbacks {
    // The library calls this several times for one request: when the header is in, for each piece
    // of a body, once at the body's end, and again after a suspended connection is resumed.
    // `state` starts null and keeps its value between those calls, which is how they are told
    // apart.
    static MHD_Result Request(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* upload, size_t* bodySize, void** state) {
        // Answered once the request is read whole, so the connection may
        // stay open; anything but a read is refused at once, its body unread.
        const bool read = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
        // MHD_YES without a queued response asks the library to go on. The address of
        // g_HeadersRead serves only as a mark that the first call has passed; its value is not
        // used.
        if (read && *state == nullptr) {
            *state = &g_HeadersRead;
            return MHD_YES;
        }
        uint32_t camera = 0;
        const std::string path = url ? url : "";
        // Only a POST to a camera's pins gets a PinAsk. A POST to another path falls through to
        // Answer at the end and is refused there with a 405.
        if (std::strcmp(method, "POST") == 0 &&
            CameraPath(path.substr(0, path.find_first_of("?#")), "/pins", camera)) {
            auto* ask = static_cast<CLiveServer::PinAsk*>(*state);
            if (ask == nullptr) {
                *state = ask = new CLiveServer::PinAsk;
                // A body told too large is refused before it is read.
                const char* length =
                    MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
                // The header may be missing, as with a chunked body. Then nothing is refused here
                // and the count of bytes received below sets the bound.
                ask->bTooLarge = length && std::strtoull(length, nullptr, 10) > kMaxPinBody;
                if (!ask->bTooLarge)
                    return MHD_YES;
            }
            // A body may come in pieces: with 3000 bytes held, a further 1500 makes 4500, over
            // 4096, so that piece is dropped and the refusal sent. Zeroing *bodySize tells the
            // library the piece was consumed. The call that ends the body has a size of 0 and goes
            // straight on to Answer, as does a call after a resume.
            if (*bodySize != 0) {
                // Past the bound the rest is not read: the answer goes at once.
                ask->bTooLarge |= ask->body.size() + *bodySize > kMaxPinBody;
                if (!ask->bTooLarge)
                    ask->body.append(upload, *bodySize);
                *bodySize = 0;
                if (!ask->bTooLarge)
                    return MHD_YES;
            }
            return MHD_Result(static_cast<CLiveServer*>(cls)->Answer(c, url, method, ask));
        }
        // A GET or HEAD may carry a body too. It is taken and thrown away, and the answer waits
        // for the call that has none left.
        if (read && *bodySize != 0) {
            *bodySize = 0;
            return MHD_YES;
        }
        return MHD_Result(static_cast<CLiveServer*>(cls)->Answer(c, url, method));
    }
    // The position is ignored, since a live stream only moves forward and the hub tracks where
    // each viewer is. A result of 0 is passed on as "nothing yet"; a negative one ends the
    // response normally.
    static ssize_t Read(void* cls, uint64_t, char* buf, size_t max) {
        auto* s = static_cast<Stream*>(cls);
        const long n = s->hub->Read(*s->viewer, reinterpret_cast<uint8_t*>(buf), max);
        return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : ssize_t(n);
    }
    // Run by the library when the response is destroyed, however the connection ended. The viewer
    // is removed before its Stream is deleted, as the Stream holds the only pointer to it here.
    static void Free(void* cls) {
        auto* s = static_cast<Stream*>(cls);
        s->hub->Remove(s->viewer);
        delete s;
    }
    // `pos` counts from the start of the body, not of the file: for a range starting at byte 5000,
    // pos 300 reads at 5300. No more is read than Available reports as final, since the file is
    // still growing behind that point.
    static ssize_t ReadRange(void* cls, uint64_t pos, char* buf, size_t max) {
        auto* w = static_cast<RangeWrite*>(cls);
        const uint64_t at = w->first + pos;
        const int64_t ready = w->file->Available(at, w->c);
        if (ready == 0)
            return 0; // suspended until more is written
        const ssize_t n =
            ready < 0
                ? -1
                : pread(w->fd, buf, size_t(std::min<int64_t>(ready, int64_t(max))), off_t(at));
        // The length was promised in the header, so a failed write, a read error or an early end
        // of file must break the connection. Ending normally would pass a short body off as the
        // whole range.
        return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    static void FreeRange(void* cls) {
        auto* w = static_cast<RangeWrite*>(cls);
        close(w->fd);
        delete w;
    }
    // A pin request or a time line answer whose connection has ended.
    static void Completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
        // Runs at the end of each request, whichever route it took. A state that is neither null
        // nor the read mark can only be a PinAsk, which is freed here. The reader is told to
        // forget the connection in any case, as the state does not show whether it was asked.
        auto* server = static_cast<CLiveServer*>(cls);
        if (*state != nullptr && *state != &g_HeadersRead)
            server->ForgetPin(static_cast<CLiveServer::PinAsk*>(*state));
        *state = nullptr;
        server->m_Reader.Forget(c);
    }
};

// Starts the parts in the order they depend on each other: the reader first, since a request may
// need it as soon as the daemon listens, and the ticker last, so that a failure before it leaves
// no thread to join.
bool CLiveServer::Start(const LiveServerOptions& options, std::string& error) {
    // Lets Start be called on a running server: the old daemon and threads are gone before the
    // options they use are replaced.
    Stop();
    m_Options = options;
    {
        CMutexLock lock(m_TickMutex);
        // Stop leaves the flag set, and a new ticker would end at once if it were not cleared.
        m_bTickerStop = false;
    }
    m_Listen.address = m_Options.address;
    m_Listen.port = m_Options.port;
    m_Listen.certPem = m_Options.certPem;
    m_Listen.keyPem = m_Options.keyPem;
    if (!m_Reader.Start(error, m_Options.timelineHook))
        return false;
    // MHD_ALLOW_SUSPEND_RESUME is required for the suspend and resume calls that viewers, pins and
    // time line answers rely on.
    m_pDaemon =
        integ::StartHttpDaemon(m_Listen, MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME,
                               {
                                   {MHD_OPTION_CONNECTION_LIMIT, m_Options.maxConnections, nullptr},
                                   {MHD_OPTION_CONNECTION_TIMEOUT, m_Options.idleSeconds, nullptr},
                                   // Bounds a request's header: a viewer asks for little.
                                   {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32 * 1024, nullptr},
                                   // Ends a pin request or drops a time line answer whose
                                   // client has gone.
                                   {MHD_OPTION_NOTIFY_COMPLETED,
                                    intptr_t(&LiveCallbacks::Completed), this},
                               },
                               &LiveCallbacks::Request, this, m_Port, error);
    if (!m_pDaemon) {
        m_Reader.Stop();
        return false;
    }
    m_Ticker = std::thread([this] { Tick(); });
    return true;
}

// May be called at any stage and more than once: the ticker is joined only if it runs, and the
// rest is skipped without a daemon. The ticker goes first because it too wakes viewers and ends
// pins.
void CLiveServer::Stop() {
    if (m_Ticker.joinable()) {
        {
            CMutexLock lock(m_TickMutex);
            m_bTickerStop = true;
        }
        m_TickWake.NotifyAll();
        m_Ticker.join();
    }
    // Answers whoever waits for the time line, so none is suspended below.
    m_Reader.Stop();
    if (!m_pDaemon)
        return;
    // The library must not be stopped with a connection suspended: every
    // viewer is woken to its end, and given a moment to get there.
    EndPins(503, false);
    m_Hub.Stop();
    // A viewer is counted until the library's own thread has run Free for it, so this waits for
    // that thread, waking viewers every 10 ms for at most a second.
    const auto deadline = steady_clock::now() + 1s;
    while (m_Hub.Counts().viewers > 0 && steady_clock::now() < deadline) {
        m_Hub.WakeAll();
        std::this_thread::sleep_for(10ms);
    }
    MHD_stop_daemon(m_pDaemon);
    m_pDaemon = nullptr;
}

// An empty user name in the options turns the sign-in off. Otherwise name and password are both
// compared before the results are joined, so the work done does not depend on which was wrong. The
// library allocates both strings, so MHD_free must release them.
bool CLiveServer::Authorized(MHD_Connection* c) const {
    if (m_Options.user.empty())
        return true;
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    const bool userOk = SameSecret(user, m_Options.user);
    const bool passwordOk = SameSecret(password, m_Options.password);
    MHD_free(user);
    MHD_free(password);
    return userOk && passwordOk;
}

// Routes one request; the first match wins, so the order of the branches matters. After a resume
// it runs again from the top, sign-in check included, and the pin, range and time line routes then
// find their result waiting. MHD_YES without a queued response means suspended, MHD_NO makes the
// library close the connection.
int CLiveServer::Answer(MHD_Connection* c, const char* url, const char* method, PinAsk* ask) {
    unsigned status = 200;
    std::string type = "text/plain; charset=utf-8", body;
    MHD_Response* response = nullptr;
    if (!Authorized(c)) {
        response = TextResponse("sign in\n");
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", type.c_str());
        MHD_Result queued = MHD_queue_basic_auth_fail_response(c, "vuDezova", response);
        // Queuing took a reference of its own, so this drops only ours. The same pairing ends each
        // answer below.
        MHD_destroy_response(response);
        return queued;
    }
    std::string path = url ? url : "";
    path = path.substr(0, path.find_first_of("?#"));
    uint32_t camera = 0;
    const char* allow = "GET, HEAD"; // with a 405
    // `ask` is set only for a POST, so the next branch sees any other method on the same path and
    // names POST as the one allowed.
    if (ask != nullptr && CameraPath(path, "/pins", camera)) {
        status = AnswerPin(c, camera, ask, body);
        if (status == 0)
            return MHD_YES; // suspended until its reply
        type = "application/json";
    } else if (CameraPath(path, "/pins", camera)) {
        status = 405;
        body = "POST only\n";
        allow = "POST";
    } else if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        status = 405;
        body = "GET only\n";
    } else if (path == "/") {
        type = "text/html; charset=utf-8";
        body = LivePage();
    } else if (path == "/openapi.json") {
        type = "application/json";
        body = OpenApiJson();
    } else if (CameraPath(path, "/player", camera)) {
        type = "text/html; charset=utf-8";
        body = PlayerPage();
    } else if (CameraPath(path, "/recordings.json", camera)) {
        return AnswerTimeline(c, camera, CTimelineReader::Kind::Spans);
    } else if (CameraPath(path, "/events.json", camera)) {
        return AnswerTimeline(c, camera, CTimelineReader::Kind::Events);
    } else if (std::string file; SnapshotPath(path, camera, file)) {
        return AnswerSnapshot(c, camera, file);
    } else if (path == "/live.json") {
        type = "application/json";
        body = LiveJson(m_Hub.Cameras(), m_Hub.Counts(), m_Options.statusPort);
    } else if (CameraPath(path, "/live.mp4", camera) && std::strcmp(method, "GET") == 0) {
        CLiveHub::Viewer* viewer = nullptr;
        // The hub gets the connection as well, to suspend and resume it. Each GET that succeeds
        // here holds a viewer that must reach Free by some path.
        switch (m_Hub.Add(camera, c, viewer)) {
        case CLiveHub::Join::Ok: {
            // The kernel's buffer is the viewer's too: bounded, so a stalled
            // viewer reaches its queue's bound instead of hiding megabytes.
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            const int bytes = kSocketBytes;
            if (fd)
                setsockopt(fd->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            auto* s = new Stream{&m_Hub, viewer};
            // The length of a live stream is not known, so the response lasts until Read reports
            // its end. It is read in blocks of up to 64 KiB.
            response =
                MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &LiveCallbacks::Read,
                                                  s, &LiveCallbacks::Free);
            if (!response) {
                // Without a response the library will never call Free, and the viewer would stay
                // counted in the hub.
                LiveCallbacks::Free(s);
                return MHD_NO;
            }
            type = "video/mp4";
            break;
        }
        case CLiveHub::Join::NoCamera:
            status = 404;
            body = "no such camera\n";
            break;
        case CLiveHub::Join::NotPlayable:
            status = 409;
            body = "the camera's stream cannot be sent yet\n";
            break;
        case CLiveHub::Join::Full:
        case CLiveHub::Join::Stopping:
            status = 503;
            body = "too many viewers\n";
            break;
        }
    } else if (CameraPath(path, "/live.mp4", camera)) {
        type = "video/mp4"; // HEAD: what a GET would be, without a viewer
    } else if (m_pRanges && CameraPath(path, "/recording.mp4", camera)) {
        return AnswerRange(c, camera);
    } else {
        status = 404;
        body = "not found\n";
    }
    if (!response) {
        response = TextResponse(std::move(body));
        if (!response)
            return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", type.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (status == 405)
        MHD_add_response_header(response, "Allow", allow);
    // Frees the connection's place instead of keeping it open, as the server is full or stopping.
    if (status == 503) {
        MHD_add_response_header(response, "Retry-After", "5");
        MHD_add_response_header(response, "Connection", "close");
    }
    MHD_Result queued = MHD_queue_response(c, status, response);
    MHD_destroy_response(response);
    return queued;
}

// Works in up to two passes. The first may find the range still being planned and leaves the
// connection suspended; the next call gets it Ready or Writing and sends it. A failure, or a bad
// time, ends in the text answer at the bottom with the status and body set so far.
int CLiveServer::AnswerRange(MHD_Connection* c, uint32_t camera) {
    const char* from = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from");
    const char* to = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to");
    int64_t fromUs = 0, toUs = 0;
    unsigned status = 400;
    std::string body = "from and to are UTC times as 2026-12-18T20:15:00.000Z\n";
    MHD_Response* response = nullptr;
    if (from && to && media::ParseIsoTime(from, fromUs) && media::ParseIsoTime(to, toUs)) {
        const CRangeCache::Result r = m_pRanges->Get(camera, fromUs, toUs, c);
        if (r.state == CRangeCache::Result::Pending)
            return MHD_YES; // suspended until it is built; then asked again
        status = r.status;
        body = r.error + "\n";
        const bool writing = r.state == CRangeCache::Result::Writing;
        // Each response opens the file for itself, so one already being sent can be read to its
        // end even if the cache removes the file meanwhile.
        const int fd = r.state == CRangeCache::Result::Ready || writing
                           ? open(writing ? r.writing->Path().c_str() : r.path.c_str(),
                                  O_RDONLY | O_CLOEXEC | O_NOCTTY)
                           : -1;
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0) {
            // For a range being written, the file on disk is still short, so its size must come
            // from the CGrowingFile; fstat would give only what has been written so far.
            const uint64_t size = writing ? r.writing->Size() : uint64_t(st.st_size);
            // An empty file keeps last at 0, since size - 1 would wrap around in an unsigned type.
            uint64_t first = 0, last = size ? size - 1 : 0;
            bool fits = true;
            const bool partial = ByteRange(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Range"),
                                           size, first, last, fits);
            if (partial && !fits) {
                close(fd);
                status = 416;
                body = "outside the file\n";
                response = TextResponse(body);
                if (response)
                    MHD_add_response_header(response, "Content-Range",
                                            ("bytes */" + std::to_string(size)).c_str());
            } else if (writing) {
                auto* w = new RangeWrite{r.writing, fd, partial ? first : 0, c};
                // Both ends of a range are inclusive: 200 to 299 of a 1000-byte file is 299 - 200
                // + 1 = 100 bytes, announced below as "bytes 200-299/1000".
                response = MHD_create_response_from_callback(partial ? last - first + 1 : size,
                                                             kRangeBlock, &LiveCallbacks::ReadRange,
                                                             w, &LiveCallbacks::FreeRange);
                if (!response)
                    LiveCallbacks::FreeRange(w);
            } else {
                response =
                    MHD_create_response_from_fd_at_offset64(partial ? last - first + 1 : size, fd,
                                                            partial ? first : 0); // owns fd
                if (!response)
                    close(fd);
            }
            // Replaces the status the cache gave with the one for a file or a part of it. A 416
            // set above has to stay.
            if (status != 416) {
                status = partial ? 206 : 200;
                if (response && partial)
                    MHD_add_response_header(response, "Content-Range",
                                            ("bytes " + std::to_string(first) + "-" +
                                             std::to_string(last) + "/" + std::to_string(size))
                                                .c_str());
            }
            if (response) {
                MHD_add_response_header(response, "Accept-Ranges", "bytes");
                MHD_add_response_header(response, "X-Recording-Start",
                                        media::IsoTime(r.startUs).c_str());
                MHD_add_response_header(response, "Content-Type",
                                        status == 416 ? "text/plain; charset=utf-8" : "video/mp4");
                const char* download =
                    MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "download");
                if (download && std::strcmp(download, "1") == 0) {
                    char name[64];
                    std::snprintf(name, sizeof name, "0x%08x-%s.mp4", camera,
                                  media::FileStamp(fromUs).c_str());
                    MHD_add_response_header(
                        response, "Content-Disposition",
                        (std::string("attachment; filename=\"") + name + "\"").c_str());
                }
            }
        } else if (fd >= 0) {
            close(fd);
        } else if (r.state == CRangeCache::Result::Ready || writing) {
            // The cache named a file that could not be opened; it may have been evicted between
            // Get and open.
            status = 500;
            body = "the built range is gone\n";
        }
    }
    if (!response) {
        response = TextResponse(body);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    }
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (status == 503)
        MHD_add_response_header(response, "Retry-After", "5");
    MHD_Result queued = MHD_queue_response(c, status, response);
    MHD_destroy_response(response);
    return queued;
}

// Fills in what the reader needs, on the HTTP thread, so that a bad window or an unknown camera is
// refused without taking a place in the reader's queue. One reading of the clock serves both the
// window's defaults and the query.
unsigned CLiveServer::TimelineQuery(MHD_Connection* c, uint32_t camera, CTimelineReader::Asked& q,
                                    std::string& body) {
    q.camera = camera;
    q.nowUs = NowUs();
    q.preRollSeconds = m_Options.preRollSeconds;
    if (!TimeWindow(MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from"),
                    MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to"), q.nowUs,
                    kMaxWindowUs, q.fromUs, q.toUs, body)) {
        body += "\n";
        return 400;
    }
    if (!m_pRanges || !m_pRanges->CameraDir(camera, q.dir)) {
        body = "nothing recorded of this camera\n";
        return 404;
    }
    return 200;
}

int CLiveServer::AnswerTimeline(MHD_Connection* c, uint32_t camera, CTimelineReader::Kind kind) {
    // Asked again once the reader has answered: the answer is there.
    CTimelineReader::Answer a;
    // On the first call there is nothing to take, so the query is checked and queued and the
    // connection suspended. On the call after the resume, Take fills `a` and the query is not
    // looked at again.
    if (!m_Reader.Take(c, a)) {
        CTimelineReader::Asked q;
        q.kind = kind;
        a.status = TimelineQuery(c, camera, q, a.body);
        if (a.status == 200) {
            switch (m_Reader.Ask(c, std::move(q))) {
            case CTimelineReader::Queued::Yes: return MHD_YES;
            case CTimelineReader::Queued::Busy: a = {503, "the time line is busy\n"}; break;
            case CTimelineReader::Queued::Stopped: a = {503, "stopping\n"}; break;
            }
        }
    }
    MHD_Response* response = TextResponse(std::move(a.body));
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type",
                            a.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Busy and stopping are the cases that give a 503 here; the client is asked to wait one
    // second, less than the five of the other routes.
    if (a.status == 503)
        MHD_add_response_header(response, "Retry-After", "1");
    MHD_Result queued = MHD_queue_response(c, a.status, response);
    MHD_destroy_response(response);
    return queued;
}

// Each failure, be it an unknown camera, a missing file, one too large or something that is not a
// regular file, gives the same 404 text.
int CLiveServer::AnswerSnapshot(MHD_Connection* c, uint32_t camera, const std::string& file) {
    std::string dir;
    MHD_Response* response = nullptr;
    unsigned status = 404;
    const int fd = m_pRanges && m_pRanges->CameraDir(camera, dir)
                       ? open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)
                       : -1;
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) <= kMaxSnapshotBytes) {
        response = MHD_create_response_from_fd(uint64_t(st.st_size), fd); // owns fd
        if (!response)
            close(fd);
        // Holds only if the response was made; the branch below sets 404 again when it was not.
        status = 200;
    } else if (fd >= 0) {
        close(fd);
    }
    if (response) {
        MHD_add_response_header(response, "Content-Type", "image/jpeg");
    } else {
        response = TextResponse("no such snapshot\n");
        if (!response)
            return MHD_NO;
        status = 404;
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    }
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_Result queued = MHD_queue_response(c, status, response);
    MHD_destroy_response(response);
    return queued;
}

// The body is the bus's pin request; the camera is the path's, whatever
// the body says. Sent with the connection suspended until the recorder's
// reply (or the deadline) wakes it, then answered with that reply: the
// status and body, or 0 while it waits.
unsigned CLiveServer::AnswerPin(MHD_Connection* c, uint32_t camera, PinAsk* ask,
                                std::string& body) {
    unsigned status = 200;
    {
        CMutexLock lock(m_PinMutex);
        if (ask->bAnswered) {
            status = ask->status;
            body = ask->reply;
        } else if (ask->key != 0) {
            return 0; // woken before its answer: it comes
        }
    }
    // Builds the error with cJSON so that the text is escaped, in the same form of "ok" and
    // "error" as the fixed replies elsewhere.
    const auto refuse = [&](unsigned s, const std::string& error) {
        status = s;
        cJSON* o = cJSON_CreateObject();
        cJSON_AddBoolToObject(o, "ok", false);
        cJSON_AddStringToObject(o, "error", error.c_str());
        char* text = cJSON_PrintUnformatted(o);
        body = text ? text : "";
        cJSON_free(text);
        cJSON_Delete(o);
    };
    std::string dir;
    cJSON* request = nullptr;
    // A body filled from the stored reply means the work is done: `request` stays null, which
    // cJSON_Delete accepts, and nothing is sent twice.
    if (!body.empty()) {
    } else if (ask->bTooLarge) {
        refuse(413, "a pin request has at most " + std::to_string(kMaxPinBody) + " bytes");
    } else if (!m_Options.sendPin || !m_pRanges || !m_pRanges->CameraDir(camera, dir)) {
        refuse(404, "nothing recorded of this camera");
    } else if (request = cJSON_ParseWithLength(ask->body.data(), ask->body.size());
               !cJSON_IsObject(request)) {
        refuse(400, "the body is not a JSON object");
    } else {
        cJSON_DeleteItemFromObjectCaseSensitive(request, "camera");
        // The last part of the directory is the camera's name: "recordings/front" gives "front".
        // Without a slash, npos + 1 wraps to 0 and the whole string is taken.
        const std::string name = dir.substr(dir.find_last_of('/') + 1);
        cJSON_AddStringToObject(request, "camera", name.c_str());
        char* text = cJSON_PrintUnformatted(request);
        const std::string sent = text ? text : "";
        cJSON_free(text);
        uint32_t key = 0;
        {
            CMutexLock lock(m_PinMutex);
            // The counter's low 16 bits go under the base: 1 gives 0x4C560001, and 65536 wraps to
            // 0x4C560000. A key still waiting is skipped, so a late wrap cannot replace another
            // request's entry. No key is 0, which stays free to mean "not sent".
            do
                key = kPinKeyBase | (++m_PinKey & 0xFFFFu);
            while (m_Pins.count(key));
            ask->key = key;
            ask->c = c;
            ask->sentAt = steady_clock::now();
            m_Pins[key] = ask;
            // Suspended before it is sent, as one with its entry: the reply,
            // or the stop, may come at once.
            MHD_suspend_connection(c);
        }
        // Called without m_PinMutex, as the reply takes that lock in OnPinReply and may come
        // before this returns.
        if (!m_Options.sendPin(key, sent)) {
            CMutexLock lock(m_PinMutex);
            // Whoever removes the entry answers the request. If the deadline or the stop was
            // first, erase returns 0 and the connection must not be resumed a second time.
            if (m_Pins.erase(key)) {
                ask->bAnswered = true;
                ask->status = 503;
                ask->reply = "{\"ok\":false,\"error\":\"the request could not be sent\"}";
                MHD_resume_connection(c);
            }
        }
        cJSON_Delete(request);
        return 0;
    }
    cJSON_Delete(request);
    return status;
}

void CLiveServer::OnPinReply(uint32_t key, const std::string& reply) {
    CMutexLock lock(m_PinMutex);
    auto it = m_Pins.find(key);
    if (it == m_Pins.end())
        return; // answered at its deadline, or its connection ended
    PinAsk* ask = it->second;
    // Removed before the resume, so neither the deadline nor a second reply finds it again.
    // Holding the lock through the resume keeps `ask` alive, since ForgetPin needs the same lock
    // before it deletes.
    m_Pins.erase(it);
    ask->bAnswered = true;
    // The recorder refuses what the request got wrong.
    ask->status = reply.find("\"ok\":true") != std::string::npos ? 200 : 400;
    ask->reply = reply;
    MHD_resume_connection(ask->c);
}

// Used in two ways: the ticker passes 504 and ends only those past the deadline, Stop passes 503
// and ends all. A request sent 4.9 seconds ago is left alone by the ticker and caught on its next
// pass.
void CLiveServer::EndPins(unsigned status, bool onlyLate) {
    const auto now = steady_clock::now();
    CMutexLock lock(m_PinMutex);
    for (auto it = m_Pins.begin(); it != m_Pins.end();) {
        PinAsk* ask = it->second;
        if (onlyLate && now - ask->sentAt < kPinDeadline) {
            ++it;
            continue;
        }
        ask->bAnswered = true;
        ask->status = status;
        ask->reply = status == 504 ? "{\"ok\":false,\"error\":\"the recorder did not answer\"}"
                                   : "{\"ok\":false,\"error\":\"stopping\"}";
        MHD_resume_connection(ask->c);
        it = m_Pins.erase(it);
    }
}

// The client may leave while its request still waits. The entry is then taken out under the lock
// before the delete, so a late reply finds no key instead of a freed PinAsk.
void CLiveServer::ForgetPin(PinAsk* ask) {
    {
        CMutexLock lock(m_PinMutex);
        auto it = m_Pins.find(ask->key);
        // An answered request's key is free for use again, so after a wrap the entry may belong to
        // another connection; the pointer is compared to leave that one in place.
        if (it != m_Pins.end() && it->second == ask)
            m_Pins.erase(it);
    }
    delete ask;
}

void CLiveServer::Tick() {
    CMutexLock lock(m_TickMutex);
    while (!m_bTickerStop) {
        // The lock is released for the work, so Stop can set the flag without waiting for it, and
        // m_TickMutex is never held while the hub or m_PinMutex is locked.
        lock.Unlock();
        m_Hub.WakeAll();
        EndPins(504, true);
        lock.Lock();
        // Fixed before the inner loop, so an early wake goes back to waiting for the same moment
        // and does not restart the second. Stop's notify ends both loops at once.
        const auto deadline = steady_clock::now() + 1s;
        while (!m_bTickerStop && m_TickWake.WaitUntil(m_TickMutex, deadline)) {
        }
    }
}

} // namespace ox::live
