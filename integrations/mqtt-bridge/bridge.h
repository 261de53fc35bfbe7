// CMqttBridge: the broker connection on a thread of its own. It publishes
// what the outbox holds under the device's topic tree, keeps "online" and
// the last will "offline" on <device>/status, reconnects with back-off, and
// turns messages on <device>/request/<classes>/<type>/<tag> into bus
// requests whose replies go to <device>/reply/<tag>. Motion events go out
// as documents, each camera's motion state and its last snapshot's JPEG
// (read here, bounded) retained.
// Start and Stop run on the main thread (Open, Close); the bus side
// (OnReply, the outbox) on the dispatcher.
#pragma once

#include "busview.h"
#include "documents.h"
#include "outbox.h"
#include "replykeys.h"
#include "settings.h"
#include "vudezova-mutex.h"
#include "vudezova-plugin.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ox::integ {

class CMqttBridge {
public:
    CMqttBridge(const BridgeSettings& settings, uint32_t pluginId, PluginEventFn post);
    ~CMqttBridge();
    void Start();
    void Stop();
    COutbox& Outbox() { return m_Outbox; }
    CBusView& View() { return m_View; }
    const std::string& Root() const { return m_Settings.device; }
    // A queued post carrying one of our reply keys; true when it was one.
    bool OnReply(uint32_t replyKey, std::string_view payload);
    // The core's documents and memory alarms, and the media convention's
    // camera and segment documents: published as they are and as JSON.
    void OnBroadcast(std::string_view doc);
    void OnAlarm(std::string_view doc);
    void OnCameraDocument(std::string_view doc);
    // Dispatcher thread: a key frame of a known camera's stream.
    void OnKeyFrame(uint32_t source, int64_t nowMs);
    void OnSegmentDocument(std::string_view doc);
    // Dispatcher thread: a motion document; its snapshot is read and
    // published on the bridge thread.
    void OnMotionDocument(std::string_view doc);

private:
    void Run();
    void Session(); // a new session: announce, subscribe, state again
    void PublishDue();
    void PublishStreams(bool refresh);
    void PublishSnapshots();
    // Changes what is known of one camera and publishes its state (and its
    // discovery documents the first time). Any thread but under no lock.
    template <class F> void UpdateCamera(uint32_t source, F change);
    void Request(const mosquitto_message& msg);
    bool SetUpTls(std::string& why);
    void ClearRetained();
    void SweepLeftovers();
    std::vector<std::string> SweepTopics() const;
    void Log(const std::string& text);
    bool Sleep(int ms); // false when stopping
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);

    const BridgeSettings m_Settings;
    const uint32_t m_PluginId;
    const PluginEventFn m_Post;
    COutbox m_Outbox;
    CBusView m_View;
    mosquitto* m_pMosq = nullptr;         // the bridge thread only, after Start
    bool m_bSession = false;              // bridge thread: CONNACK accepted
    bool m_bConnack = false;              // bridge thread: a CONNACK came in the last loop
    int m_ConnackCode = 0;                // bridge thread: its code
    bool m_bDisconnected = false;         // bridge thread: the library reported a disconnection
    int m_DisconnectCode = 0;             // bridge thread: its reason
    std::set<std::string> m_RetainedSeen; // bridge thread: retained requests logged
    std::vector<std::string> m_ToClear;   // bridge thread: retained requests to clear
    // Bridge thread: the first session gathers the retained camera
    // documents and configs left from before the start; when the sweep is
    // due, those of cameras that did not come back are cleared.
    std::map<std::string, uint32_t> m_Leftover;
    int64_t m_SweepAtMs = 0; // 0: not gathering
    bool m_bSwept = false;
    std::set<std::string> m_Clearing;               // bridge thread: cleared, the echo still due
    uint64_t m_PublishedDropped = UINT64_MAX;       // bridge thread
    std::map<uint32_t, std::string> m_StreamStates; // bridge thread: last published
    uint64_t m_OversizedRequests = 0;               // bridge thread: refused for their size
    int64_t m_OversizedLoggedMs = INT64_MIN;        // bridge thread

    CMutex m_Mutex;
    CCondVar m_Wake; // with m_Mutex: stopping
    bool m_bStop GUARDED_BY(m_Mutex) = false;
    CReplyKeys m_Pending GUARDED_BY(m_Mutex);
    std::map<uint32_t, CameraInfo> m_Cameras GUARDED_BY(m_Mutex);
    std::map<uint32_t, int64_t> m_KeyFrameMs GUARDED_BY(m_Mutex); // last key frame per source
    // The snapshot of each camera's latest event, still to be read.
    std::map<uint32_t, std::string> m_Snapshots GUARDED_BY(m_Mutex);
    std::thread m_Thread; // main thread
};

} // namespace ox::integ
