// CLiveServer: the live view's HTTP server on libmicrohttpd's own thread,
// with a ticker thread of ours that wakes suspended viewers once a second
// (so ended, idle and vanished ones are noticed) and the time line's
// reader thread. Start and Stop run on the
// main thread (Open, Close) or in a test.
//
// GET "/" is the page, "/live.json" the cameras,
// "/cameras/0x00010001/live.mp4" one camera's live stream (an
// initialization segment, the latest group of pictures, then every packet
// as it comes, in one long response), and
// "/cameras/0x00010001/recording.mp4?from=T&to=T" a recorded range as one
// MP4 with range requests (T as "2026-12-18T20:15:00.000Z"; "&download=1"
// makes it an attachment; "X-Recording-Start" names the wall time of its
// time 0). The player: "/cameras/0x00010001/player" the page,
// "/cameras/0x00010001/recordings.json?from=T&to=T" the spans recorded,
// "/cameras/0x00010001/events.json?from=T&to=T" the motion events and
// "/cameras/0x00010001/events/NAME.jpg" their snapshots. POST
// "/cameras/0x00010001/pins" pins or unpins the camera's footage: the pin
// request of the bus, answered by the recorder. "/openapi.json" describes
// every route.
#pragma once

#include "httpdaemon.h"
#include "livehub.h"
#include "rangecache.h"
#include "timeline.h"
#include "vudezova-mutex.h"

#include <functional>
#include <map>
#include <string>
#include <thread>

struct MHD_Daemon;
struct MHD_Connection;

namespace ox::live {

// The hub's (and the readers') way to suspend and resume a connection.
void SuspendConnection(void* connection);
void ResumeConnection(void* connection);

struct LiveServerOptions {
    std::string address = "127.0.0.1";
    int port = 8090; // 0: any free port (tests)
    std::string user, password;
    std::string certPem, keyPem;
    int maxConnections = 48;
    int idleSeconds = 10;
    int statusPort = 8089;
    int preRollSeconds = 5; // how long before an event the player starts it
    // Posts a pin request with this reply key; the reply comes to
    // OnPinReply. Null, or false: pins are not served.
    std::function<bool(uint32_t key, const std::string& request)> sendPin;
    std::function<void()> timelineHook; // tests: run before each time line read
};

class CLiveServer {
public:
    explicit CLiveServer(CLiveHub& hub, CRangeCache* ranges = nullptr)
        : m_Hub(hub), m_pRanges(ranges),
          m_Reader(kMaxTimelineCameras, SuspendConnection, ResumeConnection) {}
    ~CLiveServer() { Stop(); }
    CLiveServer(const CLiveServer&) = delete;
    CLiveServer& operator=(const CLiveServer&) = delete;

    bool Start(const LiveServerOptions& options, std::string& error);
    void Stop();
    int Port() const { return m_Port; }
    // Dispatcher thread: the recorder's reply to a pin request.
    void OnPinReply(uint32_t key, const std::string& reply);

    friend struct LiveCallbacks;
    struct PinAsk;

private:
    int Answer(MHD_Connection* c, const char* url, const char* method, PinAsk* ask = nullptr);
    unsigned AnswerPin(MHD_Connection* c, uint32_t camera, PinAsk* ask, std::string& body);
    // Answers the pin requests still waiting (a status for all, or those
    // older than the deadline) and wakes their connections.
    void EndPins(unsigned status, bool onlyLate);
    void ForgetPin(PinAsk* ask); // its connection has ended
    int AnswerRange(MHD_Connection* c, uint32_t camera);
    // The time line's JSON routes, answered by the reader's thread.
    // TimelineQuery reads their window and finds the camera's directory
    // (200) or says why not.
    unsigned TimelineQuery(MHD_Connection* c, uint32_t camera, CTimelineReader::Asked& q,
                           std::string& body);
    int AnswerTimeline(MHD_Connection* c, uint32_t camera, CTimelineReader::Kind kind);
    int AnswerSnapshot(MHD_Connection* c, uint32_t camera, const std::string& file);
    static constexpr size_t kMaxTimelineCameras = 1000;
    bool Authorized(MHD_Connection* c) const;
    void Tick();

    CLiveHub& m_Hub;
    CRangeCache* m_pRanges;
    CTimelineReader m_Reader;
    LiveServerOptions m_Options;
    integ::HttpListen m_Listen;      // as long as the daemon runs
    MHD_Daemon* m_pDaemon = nullptr; // set and cleared on the starting thread
    int m_Port = 0;

    CMutex m_PinMutex;
    std::map<uint32_t, PinAsk*> m_Pins GUARDED_BY(m_PinMutex); // by reply key, sent and waiting
    uint32_t m_PinKey GUARDED_BY(m_PinMutex) = 0;

    CMutex m_TickMutex;
    bool m_bTickerStop GUARDED_BY(m_TickMutex) = false;
    CCondVar m_TickWake; // with m_TickMutex: stopping
    std::thread m_Ticker;
};

// The parts of the server that are pure functions (page.cpp).
std::string LivePage();
std::string PlayerPage();
std::string OpenApiJson();
std::string LiveJson(const std::vector<CameraView>& cameras, const HubCounts& counts,
                     int statusPort);
// 0x00010001 -> "0x00010001", as links and documents name a camera.
std::string CameraId(uint32_t id);
// "/cameras/0x00010001" + tail -> 0x00010001.
bool CameraPath(const std::string& path, const std::string& tail, uint32_t& camera);
// "/cameras/0x00010001/events/NAME" -> 0x00010001, NAME (a snapshot's name).
bool SnapshotPath(const std::string& path, uint32_t& camera, std::string& file);
// A time line's window from its query's texts (either may be null): to
// defaults to nowUs, from to an hour before to; at most maxUs long.
bool TimeWindow(const char* from, const char* to, int64_t nowUs, int64_t maxUs, int64_t& fromUs,
                int64_t& toUs, std::string& error);
// A "Range" header's one range over `size` bytes: [first, last]. False
// when there is none to honour (absent, malformed, several); `fits` false
// when it lies past the end.
bool ByteRange(const char* header, uint64_t size, uint64_t& first, uint64_t& last, bool& fits);

} // namespace ox::live
