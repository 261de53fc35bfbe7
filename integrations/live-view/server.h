// CLiveServer: the live view's HTTP server on libmicrohttpd's own thread,
// with a ticker thread of ours that wakes suspended viewers once a second
// (so ended, idle and vanished ones are noticed). Start and Stop run on the
// main thread (Open, Close) or in a test.
//
// GET "/" is the page, "/live.json" the cameras, and
// "/cameras/0x00010001/live.mp4" one camera's live stream: an
// initialization segment, the latest group of pictures, then every packet
// as it comes, in one long response.
#pragma once

#include "livehub.h"
#include "threads/mutexlock.h"

#include <string>
#include <thread>

struct MHD_Daemon;
struct MHD_Connection;

namespace ox::live {

struct LiveServerOptions {
    std::string address = "127.0.0.1";
    int port = 8090; // 0: any free port (tests)
    std::string user, password;
    std::string certPem, keyPem;
    int maxConnections = 48;
    int idleSeconds = 10;
    int statusPort = 8089;
};

class CLiveServer {
public:
    explicit CLiveServer(CLiveHub& hub) : m_Hub(hub) {}
    ~CLiveServer() { Stop(); }
    CLiveServer(const CLiveServer&) = delete;
    CLiveServer& operator=(const CLiveServer&) = delete;

    bool Start(const LiveServerOptions& options, std::string& error);
    void Stop();
    int Port() const { return m_Port; }

    friend struct LiveCallbacks;

private:
    int Answer(MHD_Connection* c, const char* url, const char* method);
    bool Authorized(MHD_Connection* c) const;
    void Tick();

    CLiveHub& m_Hub;
    LiveServerOptions m_Options;
    MHD_Daemon* m_pDaemon = nullptr; // set and cleared on the starting thread
    int m_Port = 0;

    CMutex m_TickMutex;
    bool m_bTickerStop GUARDED_BY(m_TickMutex) = false;
    CCondVar m_TickWake; // with m_TickMutex: stopping
    std::thread m_Ticker;
};

// The hub's way to suspend and resume a viewer's connection.
void SuspendConnection(void* connection);
void ResumeConnection(void* connection);

// The parts of the server that are pure functions (page.cpp).
std::string LivePage();
std::string LiveJson(const std::vector<CameraView>& cameras, const HubCounts& counts,
                     int statusPort);
// "/cameras/0x00010001/live.mp4" -> 0x00010001.
bool LivePath(const std::string& path, uint32_t& camera);

} // namespace ox::live
