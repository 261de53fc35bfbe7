// CStatusServer: the status page's HTTP server, on the HTTP library's own
// thread, with a ticker thread of ours that refreshes the bus view and
// wakes the event streams. Start, Stop and AddConnection are called on the
// main thread (Open, Close) or by a test.
//
// Event streams are held apart: at most maxEventStreams at once, each ended
// after eventStreamSeconds (browsers reconnect), so ordinary requests
// always find room. A stream sends the newest document when its client has
// taken the previous one; a slow client skips states instead of queueing
// them, and one that reads nothing at all times out.
#pragma once

#include "busview.h"
#include "cameras.h"
#include "httpdaemon.h"
#include "vudezova-mutex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace ox::integ {

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 8089;             // 0: any free port (tests)
    bool listen = true;          // false: connections come only through AddConnection
    std::string user, password;  // basic authentication when set
    std::string certPem, keyPem; // TLS when set
    int maxConnections = 64;
    int maxPerAddress = 16; // connections from one address at once
    int maxEventStreams = 16;
    int eventStreamSeconds = 600;
    int idleSeconds = 10;   // a connection that moves no byte for this long is closed
    int headerSeconds = 10; // a request's headers must be in by then, however they trickle
    int tickMs = 500;
};

class CStatusServer {
public:
    // The server ticks both: the view's rates, the cameras' pictures.
    explicit CStatusServer(CBusView& view, CCameras* cameras = nullptr)
        : m_View(view), m_pCameras(cameras) {}
    ~CStatusServer() { Stop(); }
    CStatusServer(const CStatusServer&) = delete;
    CStatusServer& operator=(const CStatusServer&) = delete;

    // False with `error` set when it cannot serve.
    bool Start(const ServerOptions& options, std::string& error);
    // Ends every stream and connection and both threads; safe to call twice.
    void Stop();
    // The port it listens on.
    int Port() const { return m_Port; }
    // Hands one connected stream socket to the server, which closes it.
    bool AddConnection(int fd);

    struct Stream;
    struct Peer;
    friend struct ServerCallbacks; // the library's entry points into us

private:
    // The library's thread: one request, then an event stream's turns.
    int Answer(MHD_Connection* c, const char* url, const char* method);
    long ReadStream(Stream& s, char* buf, size_t max);
    void EndStream(Stream* s);
    bool Authorized(MHD_Connection* c) const;
    void Tick();
    void WakeStreams();
    // The ticker: connections whose headers are late are shut down.
    void EndLateHeaders(int64_t nowMs);
    // The library's thread: a connection begins or ends, a request's
    // headers are in, a request is done.
    void OnConnection(MHD_Connection* c, void** context, bool started);
    Peer* PeerOf(MHD_Connection* c) REQUIRES(m_PeerMutex);
    void HeadersIn(MHD_Connection* c);
    void RequestDone(MHD_Connection* c);

    CBusView& m_View;
    CCameras* m_pCameras;
    ServerOptions m_Options;
    HttpListen m_Listen;             // as long as the daemon runs
    MHD_Daemon* m_pDaemon = nullptr; // set and cleared on the starting thread
    int m_Port = 0;

    CMutex m_StreamMutex;
    std::vector<Stream*> m_Streams GUARDED_BY(m_StreamMutex);
    bool m_bStopping GUARDED_BY(m_StreamMutex) = false;
    CCondVar m_StreamsGone; // with m_StreamMutex: a stream ended

    // Connections waiting for a request's headers; a Peer lives from the
    // library's notice of the connection to its notice of the close, which
    // comes before the socket is closed.
    CMutex m_PeerMutex;
    std::vector<Peer*> m_Peers GUARDED_BY(m_PeerMutex);

    CMutex m_TickMutex;
    bool m_bTickerStop GUARDED_BY(m_TickMutex) = false;
    CCondVar m_TickWake; // with m_TickMutex: stopping
    std::thread m_Ticker;
};

} // namespace ox::integ
