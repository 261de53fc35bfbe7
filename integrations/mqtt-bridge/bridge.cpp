// The bridge thread: connection, back-off, publishing, requests.
#include "bridge.h"

#include "pluginglue.h"
#include "requesttopic.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ox::integ {

namespace {
// The tick and refresh times are tested once per pass of Run, and a pass can wait in
// mosquitto_loop or in the back-off, so these are shortest intervals, not exact ones.
constexpr int64_t kTickMs = 500;
constexpr int64_t kRefreshMs = 10000;
// Bounds both m_RetainedSeen and m_Clearing, so a broker full of retained requests cannot make
// them grow without end. Retained requests on further topics are still ignored, but neither logged
// nor cleared.
constexpr size_t kMaxRetainedLogged = 1024;
// The cameras of this start have posted their first documents by then.
constexpr int64_t kSweepAfterMs = 15000;
// Retained topics beyond this many are not noted, and so not cleared by the sweep.
constexpr size_t kMaxLeftover = 4096;

// Fixed width, lower case: 26 becomes "0x0000001a". That is 10 characters and the terminator,
// which fits the 16 bytes.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The library's reason for a failed call; `err` is errno right after it.
std::string Reason(int rc, int err) {
    // errno means something only for this code. Callers pass the value in because building the
    // message text may change errno before it is read.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(err);
    const std::string text = mosquitto_strerror(rc);
    // A code the library has no text for is shown by its number, so that two such failures still
    // differ in the log and in the comparison with lastFailure.
    return text == "Unknown error." ? "error " + std::to_string(rc) : text;
}

// Topics as log lines show them: bounded.
std::string Shown(std::string_view topic) {
    return topic.size() <= 200 ? std::string(topic) : std::string(topic.substr(0, 200)) + "...";
}

// An encrypted key file is refused rather than asked for on the terminal.
int NoKeyPassword(char*, int, int, void*) { return 0; }
} // namespace

CMqttBridge::CMqttBridge(const BridgeSettings& settings, uint32_t pluginId, PluginEventFn post)
    : m_Settings(settings), m_PluginId(pluginId), m_Post(post), m_Outbox(settings.buffer) {}

CMqttBridge::~CMqttBridge() { Stop(); }

void CMqttBridge::Start() {
    // The clean-session flag makes the broker forget subscriptions between connections, so Session
    // subscribes again each time. The id must be unique at the broker: a second client with the
    // same device name would push this one off. `this` comes back as `self` in the callbacks.
    m_pMosq = mosquitto_new(("vudezova-" + m_Settings.device).c_str(), true, this);
    // Without a client no thread is started. Stop copes with that: the thread is not joinable and
    // the pointer is null.
    if (!m_pMosq) {
        Log(std::string("mqtt bridge: cannot create the client: ") + std::strerror(errno));
        return;
    }
    const std::string status = m_Settings.device + "/status";
    // The will travels in the connect packet, so it has to be set before Run connects. It is
    // retained and on the topic where Session publishes "online", so whoever subscribes later
    // reads the present status. 7 is the length of "offline".
    mosquitto_will_set(m_pMosq, status.c_str(), 7, "offline", 1, true);
    if (!m_Settings.username.empty())
        mosquitto_username_pw_set(m_pMosq, m_Settings.username.c_str(),
                                  m_Settings.password.empty() ? nullptr
                                                              : m_Settings.password.c_str());
    mosquitto_connect_callback_set(m_pMosq, &CMqttBridge::OnConnect);
    mosquitto_disconnect_callback_set(m_pMosq, &CMqttBridge::OnDisconnect);
    mosquitto_message_callback_set(m_pMosq, &CMqttBridge::OnMessage);
    m_Thread = std::thread([this] { Run(); });
}

// The order matters: raise the flag under the lock, wake a back-off sleep, join, and only then
// destroy the client, which the thread uses until it ends. A second call, as from the destructor
// after an explicit Stop, finds nothing left to do.
void CMqttBridge::Stop() {
    {
        CMutexLock lock(m_Mutex);
        m_bStop = true;
    }
    m_Wake.NotifyAll();
    if (m_Thread.joinable())
        m_Thread.join();
    if (m_pMosq) {
        mosquitto_destroy(m_pMosq);
        m_pMosq = nullptr;
    }
}

void CMqttBridge::Log(const std::string& text) { PostLog(m_Post, m_PluginId, text); }

// Returns false when the bridge is stopping, which Run takes as the sign to leave its loop. The
// deadline is fixed once, so a wake-up without a stop waits on for the rest of the time and does
// not start it over.
bool CMqttBridge::Sleep(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    CMutexLock lock(m_Mutex);
    while (!m_bStop && m_Wake.WaitUntil(m_Mutex, deadline)) {
    }
    return !m_bStop;
}

// The callbacks run inside mosquitto_loop on the bridge thread. They only
// take note; the library is called again once the loop has returned, never
// from inside its callbacks, which hold its locks.
void CMqttBridge::OnConnect(mosquitto*, void* self, int rc) {
    auto* b = static_cast<CMqttBridge*>(self);
    // Run reads these fields after mosquitto_loop returns, on the same thread, which is why the
    // callbacks write them without the mutex.
    b->m_ConnackCode = rc;
    b->m_bConnack = true;
}

void CMqttBridge::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* b = static_cast<CMqttBridge*>(self);
    b->m_bDisconnected = true;
    b->m_DisconnectCode = rc;
}

void CMqttBridge::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    if (msg && msg->topic)
        static_cast<CMqttBridge*>(self)->Request(*msg);
}

// Run calls this once for each connection the broker accepts, after the loop has returned. It
// publishes directly to the client, so "online" goes out ahead of whatever the outbox holds.
void CMqttBridge::Session() {
    const std::string where = m_Settings.host + ":" + std::to_string(m_Settings.port);
    const std::string root = m_Settings.device;
    mosquitto_publish(m_pMosq, nullptr, (root + "/status").c_str(), 6, "online", 1, true);
    mosquitto_subscribe(m_pMosq, nullptr, (root + "/request/+/+/+").c_str(), 1);
    // Only the first session of a start subscribes for the sweep and sets its time. A later
    // session finds m_SweepAtMs set and leaves it as it is.
    if (!m_bSwept && m_SweepAtMs == 0) {
        for (const std::string& topic : SweepTopics())
            mosquitto_subscribe(m_pMosq, nullptr, topic.c_str(), 1);
        m_SweepAtMs = NowMs() + kSweepAfterMs;
    }
    m_Outbox.MarkAllStateDue();
    // A value the real count does not reach, so PublishDue sends the count of dropped messages
    // once in each session, even when it is unchanged or 0.
    m_PublishedDropped = UINT64_MAX;
    Log("mqtt bridge: connected to " + where + (m_Settings.tls ? " with TLS" : "") + " as " + root);
}

// Used to subscribe and to unsubscribe, so both see the same list. "+" stands for exactly one
// level: with device "rec", "rec/json/camera/+" does not match "rec/json/camera/7/segment", hence
// the separate entries.
std::vector<std::string> CMqttBridge::SweepTopics() const {
    const std::string& root = m_Settings.device;
    std::vector<std::string> topics = {root + "/json/camera/+", root + "/json/camera/+/segment",
                                       root + "/json/camera/+/motion", root + "/snapshot/+"};
    if (m_Settings.discovery)
        for (const char* platform : {"/sensor/", "/binary_sensor/", "/image/"})
            topics.push_back(m_Settings.discoveryPrefix + platform +
                             DiscoveryNode(m_Settings.device) + "/+/config");
    return topics;
}

// The flag goes up first: from then on Request notes no more leftovers, though copies may still
// arrive until the broker has handled the unsubscribe.
void CMqttBridge::SweepLeftovers() {
    m_bSwept = true;
    for (const std::string& topic : SweepTopics())
        mosquitto_unsubscribe(m_pMosq, nullptr, topic.c_str());
    std::vector<std::string> gone;
    {
        // m_Cameras is shared with the methods that take in documents, so it is read under the
        // lock. m_Leftover is touched only on the bridge thread, and publishing waits until the
        // lock is released.
        CMutexLock lock(m_Mutex);
        for (const auto& [topic, source] : m_Leftover)
            if (!m_Cameras.count(source))
                gone.push_back(topic);
    }
    m_Leftover.clear();
    // In MQTT an empty retained message deletes the one the broker keeps on that topic.
    for (const std::string& topic : gone)
        mosquitto_publish(m_pMosq, nullptr, topic.c_str(), 0, nullptr, 1, true);
    if (!gone.empty())
        Log("mqtt bridge: cleared " + std::to_string(gone.size()) +
            " retained documents of cameras no longer on the bus");
}

// Runs inside mosquitto_loop, so it may post to the bus and take notes but not publish. The tests
// go in order: camera documents, topics outside the request tree, size, our own clearing, retained
// copies, and then the request itself.
void CMqttBridge::Request(const mosquitto_message& msg) {
    uint32_t camera = 0;
    if (RetainedCamera(msg.topic, m_Settings.device, m_Settings.discoveryPrefix, camera)) {
        // A retained camera document or config, seen while gathering.
        if (!m_bSwept && msg.retain && msg.payloadlen > 0 && m_Leftover.size() < kMaxLeftover)
            m_Leftover.emplace(msg.topic, camera);
        return;
    }
    // The sweep's subscriptions bring our own documents back (live, while
    // the bridge publishes them): only the request tree holds requests.
    const std::string requests = m_Settings.device + "/request/";
    if (std::strncmp(msg.topic, requests.c_str(), requests.size()) != 0)
        return;
    // Refused before anything is copied: the bus would take a copy of its
    // own of whatever length the broker passed on.
    if (msg.payloadlen < 0 || size_t(msg.payloadlen) > m_Settings.maxRequestBytes) {
        ++m_OversizedRequests;
        const int64_t now = NowMs();
        // At most one line in 10 seconds, while the running total still accounts for the refusals
        // in between. INT64_MIN means none was logged yet and is tested first, since subtracting
        // it from the time would overflow.
        if (m_OversizedLoggedMs == INT64_MIN || now - m_OversizedLoggedMs >= 10000) {
            m_OversizedLoggedMs = now;
            Log("mqtt bridge: refused the request on " + Shown(msg.topic) + ": " +
                std::to_string(msg.payloadlen) + " bytes, more than max_request_bytes " +
                std::to_string(m_Settings.maxRequestBytes) + " (" +
                std::to_string(m_OversizedRequests) + " refused for their size so far)");
        }
        return;
    }
    // A request is a command: a retained copy that the broker hands every
    // new session would run it again at each reconnection.
    if (msg.payloadlen == 0 && m_Clearing.erase(msg.topic))
        return; // our own clearing
    // The broker sets this flag on copies it delivers from its store when we subscribe. A request
    // published while we are subscribed arrives without it, even if its sender asked for it to be
    // retained, and so it runs once.
    if (msg.retain) {
        if (m_RetainedSeen.size() < kMaxRetainedLogged && m_RetainedSeen.insert(msg.topic).second) {
            Log("mqtt bridge: ignored a retained request on " + Shown(msg.topic) +
                " (requests are never kept); clearing it");
            // Only queued here, because this is a callback; ClearRetained publishes it after the
            // loop returns. The insert above lets each topic through once per start.
            m_ToClear.push_back(msg.topic);
        }
        return;
    }
    const RequestTopic r = ParseRequestTopic(m_Settings.device, msg.topic);
    if (!r.ok) {
        Log("mqtt bridge: refused the request on " + Shown(msg.topic) + ": " + r.error);
        return;
    }
    CReplyKeys::Added added;
    {
        // The lock covers the table of pending requests, which OnReply searches. It is released
        // before anything is posted to the bus.
        CMutexLock lock(m_Mutex);
        added = m_Pending.Add(r.tag);
    }
    if (added.evicted) {
        // The oldest request gives way: its replies would go nowhere now.
        _EventParmsIn block = vdz_event(PLUGIN_ID_NONE, EVT_BLOCK_REPLY, 0, nullptr, 0);
        block.replyKey = *added.evicted;
        vdz_post(m_Post, &block);
    }
    // An empty request is passed on as a null pointer with length 0. A payload belongs to the
    // library and lasts only until this callback returns.
    const uint32_t length = msg.payloadlen > 0 ? uint32_t(msg.payloadlen) : 0;
    _EventParmsIn in =
        vdz_event(PLUGIN_ID_NONE, r.classes, r.type, length ? msg.payload : nullptr, length);
    // The key ties the answer to its request: OnReply receives it, finds the tag and publishes
    // under it. A request with tag "t1" to device "rec" is answered on "rec/reply/t1".
    in.replyKey = added.key;
    vdz_post(m_Post, &in);
}

// The topic is noted before the publish, so that the empty message coming back is recognised in
// Request and not run as a request without payload. Each topic is queued once and m_RetainedSeen
// stops at the same bound, so m_Clearing has room for all of them.
void CMqttBridge::ClearRetained() {
    for (const std::string& topic : m_ToClear) {
        // The broker hands the empty message to our own subscription too.
        if (m_Clearing.size() < kMaxRetainedLogged)
            m_Clearing.insert(topic);
        mosquitto_publish(m_pMosq, nullptr, topic.c_str(), 0, nullptr, 1, true);
    }
    m_ToClear.clear();
}

// Returns false for a key that is not in the table. The tag is copied because the pointer leads
// into the table and holds only under the lock. The entry is not erased here, so one request can
// have several replies.
bool CMqttBridge::OnReply(uint32_t replyKey, std::string_view payload) {
    std::string tag;
    {
        CMutexLock lock(m_Mutex);
        const std::string* found = m_Pending.Find(replyKey);
        if (!found)
            return false;
        tag = *found;
    }
    m_Outbox.Push(m_Settings.device + "/reply/" + tag, std::string(payload), 1);
    return true;
}

// Run calls this before the first connection and again after each back-off until it succeeds, so
// files that become readable later are picked up without a restart. On failure `why` holds the
// text for the log.
bool CMqttBridge::SetUpTls(std::string& why) {
    if (m_Settings.tlsValueRefused) {
        why = "a TLS setting was refused (see above)";
        return false;
    }
    // True means the path is bad and `why` is set. An empty path counts as not configured and
    // passes, since the client certificate and key are optional.
    auto unreadable = [&](const char* key, const std::string& path, bool directory) {
        struct stat st;
        if (path.empty())
            return false;
        if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
            why = std::string(key) + " " + path + " cannot be read: " + std::strerror(errno);
            return true;
        }
        if (directory != S_ISDIR(st.st_mode)) {
            why = std::string(key) + " " + path +
                  (directory ? " is not a directory" : " is not a file");
            return true;
        }
        return false;
    };
    // The library needs at least one source of CA certificates to check the broker's against, and
    // refuses the call without it.
    if (m_Settings.cafile.empty() && m_Settings.capath.empty()) {
        why = "TLS needs cafile or capath";
        return false;
    }
    if (unreadable("cafile", m_Settings.cafile, false) ||
        unreadable("capath", m_Settings.capath, true) ||
        unreadable("certfile", m_Settings.certfile, false) ||
        unreadable("keyfile", m_Settings.keyfile, false))
        return false;
    // The library tells "not set" by a null pointer, not by an empty string.
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    errno = 0;
    const int rc =
        mosquitto_tls_set(m_pMosq, opt(m_Settings.cafile), opt(m_Settings.capath),
                          opt(m_Settings.certfile), opt(m_Settings.keyfile), &NoKeyPassword);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = "the library refused the TLS files: " + Reason(rc, errno);
        return false;
    }
    return true;
}

// Run calls this at each tick, connected or not, so the outbox is up to date when a session
// begins. A stream's own topic is set only when its state differs from the last one in
// m_StreamStates.
void CMqttBridge::PublishStreams(bool refresh) {
    const BusSnapshot snapshot = m_View.Snapshot();
    bool changed = false;
    for (const StreamInfo& s : snapshot.streams) {
        const std::string state = StreamStateName(s.state);
        auto it = m_StreamStates.find(s.sourceId);
        if (it != m_StreamStates.end() && it->second == state)
            continue;
        changed = true;
        m_StreamStates[s.sourceId] = state;
        m_Outbox.SetState(m_Settings.device + "/stream/" + Hex(s.sourceId), state);
        // UpdateCamera makes a record for a source it does not know, so a stream alone is enough
        // for the sweep to keep that camera's retained documents.
        UpdateCamera(s.sourceId, [&](CameraInfo& c) { c.streamState = state; });
    }
    // Frame counts and rates move all the time: the list follows every
    // change of state, and now and then the counts.
    if (changed || (refresh && !snapshot.streams.empty())) {
        // The names are copied out so that the document is built without holding the lock.
        std::map<uint32_t, std::string> names;
        {
            CMutexLock lock(m_Mutex);
            for (const auto& [source, camera] : m_Cameras)
                names.emplace(source, camera.name);
        }
        m_Outbox.SetState(m_Settings.device + "/json/streams", StreamsJson(snapshot, names));
    }
}

// Finds or creates the camera's record, applies `change` under the lock, then publishes the
// camera's document from a copy. `change` must not call anything that takes m_Mutex. When 256
// cameras are known, a new source is dropped without calling `change`, and a caller that needs to
// know must see to it itself.
template <class F> void CMqttBridge::UpdateCamera(uint32_t source, F change) {
    constexpr size_t kMaxCameras = 256;
    CameraInfo camera;
    bool first = false;
    {
        CMutexLock lock(m_Mutex);
        auto it = m_Cameras.find(source);
        if (it == m_Cameras.end()) {
            if (m_Cameras.size() >= kMaxCameras)
                return;
            it = m_Cameras.emplace(source, CameraInfo{}).first;
            it->second.source = source;
            first = true;
        }
        // Name and motion are kept from before the change. A new name sends the discovery again,
        // while the idle motion document is written only if no event had come before, as it would
        // otherwise replace that event's document.
        const std::string name = it->second.name;
        const bool motion = it->second.motion;
        change(it->second);
        auto key = m_KeyFrameMs.find(source);
        // -1 means no key frame was noted yet. Otherwise it is the age now: noted at 1000 and read
        // at 1500 gives 500, which needs OnKeyFrame's nowMs to come from the same clock as NowMs.
        it->second.keyFrameAgeMs = key == m_KeyFrameMs.end() ? -1 : NowMs() - key->second;
        first = first || it->second.name != name; // the name is part of the discovery
        // Under the lock, so that an event's document never comes first; again
        // with the name once it is known.
        if (first && !motion)
            m_Outbox.SetState(MotionTopic(m_Settings.device, source), IdleMotionJson(it->second));
        // The copy lets the camera and discovery documents be built after the lock is released.
        camera = it->second;
    }
    m_Outbox.SetState(CameraTopic(m_Settings.device, source), CameraJson(camera));
    if (first && m_Settings.discovery)
        for (const Discovery& d :
             CameraDiscovery(m_Settings.discoveryPrefix, m_Settings.device, camera))
            m_Outbox.SetState(d.topic, d.payload);
}

void CMqttBridge::OnBroadcast(std::string_view doc) {
    const std::string& root = m_Settings.device;
    switch (m_View.OnBroadcast(doc)) {
    case Broadcast::Inventory: {
        // Taken after m_View has seen the document, so the derived JSON already reflects it. The
        // document itself goes out unchanged beside it.
        const BusSnapshot s = m_View.Snapshot();
        m_Outbox.SetState(root + "/inventory", std::string(doc));
        m_Outbox.SetState(root + "/json/inventory", InventoryJson(s));
        if (m_Settings.discovery)
            for (const Discovery& d :
                 RecorderDiscovery(m_Settings.discoveryPrefix, root, s.coreVersion))
                m_Outbox.SetState(d.topic, d.payload);
        break;
    }
    case Broadcast::Settings:
        m_Outbox.SetState(root + "/settings", std::string(doc));
        m_Outbox.SetState(root + "/json/settings", SettingsJson(m_View.Snapshot()));
        break;
    case Broadcast::Other: break;
    }
}

void CMqttBridge::OnAlarm(std::string_view doc) {
    m_View.OnAlarm(doc);
    m_Outbox.SetState(m_Settings.device + "/alarm", std::string(doc));
    m_Outbox.SetState(m_Settings.device + "/json/memory",
                      MemoryJson(m_View.Snapshot(), ResidentBytes()));
}

namespace {
constexpr size_t kMaxMediaDocument = 4096;
}

// Only notes the time. The age reaches the broker with the next UpdateCamera of this source.
void CMqttBridge::OnKeyFrame(uint32_t source, int64_t nowMs) {
    CMutexLock lock(m_Mutex);
    // Only sources that are cameras already, so the map stays as bounded.
    if (m_Cameras.count(source))
        m_KeyFrameMs[source] = nowMs;
}

void CMqttBridge::OnCameraDocument(std::string_view doc) {
    uint32_t source = 0;
    if (doc.size() > kMaxMediaDocument || !MediaDocumentCamera(doc, source))
        return;
    UpdateCamera(source, [&](CameraInfo& c) { ApplyCameraDocument(doc, c); });
}

void CMqttBridge::OnSegmentDocument(std::string_view doc) {
    uint32_t source = 0;
    if (doc.size() > kMaxMediaDocument || !MediaDocumentCamera(doc, source))
        return;
    // The same document goes out twice: as a message on one topic shared by the cameras, and as
    // the state of this camera's own segment topic.
    m_Outbox.Push(m_Settings.device + "/json/segments", std::string(doc), 1);
    m_Outbox.SetState(SegmentTopic(m_Settings.device, source), std::string(doc));
    UpdateCamera(source, [&](CameraInfo& c) { c.lastSegment = std::string(doc); });
}

void CMqttBridge::OnMotionDocument(std::string_view doc) {
    MotionInfo m;
    if (doc.size() > kMaxMediaDocument || !ParseMotionDocument(doc, m))
        return;
    bool announce = false;
    CameraInfo camera;
    // The camera is announced at its first event, when motion turns from false to true; nothing
    // here turns it back. If UpdateCamera has no room, the lambda is not run and camera.motion
    // stays false, which the test below relies on.
    UpdateCamera(m.camera, [&](CameraInfo& c) {
        announce = !c.motion;
        c.motion = true;
        camera = c;
    });
    if (!camera.motion)
        return; // no room for another camera
    const std::string& root = m_Settings.device;
    m_Outbox.Push(root + "/json/motion", std::string(doc), 1);
    m_Outbox.SetState(MotionTopic(root, m.camera), std::string(doc));
    if (announce && m_Settings.discovery)
        for (const Discovery& d : MotionDiscovery(m_Settings.discoveryPrefix, root, camera))
            m_Outbox.SetState(d.topic, d.payload);
    // Only the path is kept here. PublishSnapshots reads the file on the bridge thread, so the
    // caller does not wait for the disk.
    if (m.started && !m.snapshotPath.empty()) {
        CMutexLock lock(m_Mutex);
        m_Snapshots[m.camera] = m.snapshotPath; // a newer event's replaces one not yet read
    }
}

namespace {
// The JPEG at path, read whole when it is a regular file (not a link) of
// at most max bytes that starts as a JPEG does; else false and why.
bool ReadSnapshot(const std::string& path, size_t max, std::string& bytes, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The checks then use
    // fstat on the open descriptor, so they apply to the very file that is read, even if the path
    // is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        why = "no regular file";
    else if (uint64_t(st.st_size) > max)
        ok = false, why = std::to_string(st.st_size) + " bytes, more than max_snapshot_bytes " +
                          std::to_string(max);
    if (ok) {
        // The size is fixed here: what is appended later is not read, and if the file shrinks,
        // read returns 0 and the resize below cuts off the unfilled rest.
        bytes.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        bytes.resize(done);
        // The length is tested first, so an empty file is not indexed. The casts matter where char
        // is signed: there the byte 0xFF would be -1 and never equal 255.
        ok = bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xD8 &&
             static_cast<unsigned char>(bytes[2]) == 0xFF;
        if (!ok)
            why = "not a JPEG";
    }
    ::close(fd);
    return ok;
}
} // namespace

// The swap empties the map in one step under the lock, and the files are read without it, so
// OnMotionDocument is not held up. A snapshot that fails is logged and dropped, not tried again.
void CMqttBridge::PublishSnapshots() {
    std::map<uint32_t, std::string> due;
    {
        CMutexLock lock(m_Mutex);
        due.swap(m_Snapshots);
    }
    for (const auto& [camera, path] : due) {
        std::string bytes, why;
        if (ReadSnapshot(path, m_Settings.maxSnapshotBytes, bytes, why))
            m_Outbox.SetState(SnapshotTopic(m_Settings.device, camera), bytes);
        else
            Log("mqtt bridge: snapshot " + Shown(path) + " not published: " + why);
    }
}

void CMqttBridge::PublishDue() {
    for (const OutMessage& m : m_Outbox.Take())
        mosquitto_publish(m_pMosq, nullptr, m.topic.c_str(), int(m.payload.size()),
                          m.payload.data(), m.qos, m.retain);
    const uint64_t dropped = m_Outbox.Dropped();
    if (dropped == m_PublishedDropped)
        return;
    m_PublishedDropped = dropped;
    const std::string d = std::to_string(dropped);
    mosquitto_publish(m_pMosq, nullptr, (m_Settings.device + "/bridge/dropped").c_str(),
                      int(d.size()), d.data(), 1, true);
}

// The thread moves through three states: no connection under way (socket false), connecting
// (socket true), and in session (m_bSession true). Each failure goes through retry, which returns
// to the first state, and each pass begins by checking for a stop.
void CMqttBridge::Run() {
    const std::string where = m_Settings.host + ":" + std::to_string(m_Settings.port);
    // A connection the broker has not accepted by then is given up: the
    // library sets no limit of its own on a connect that is never answered.
    const int64_t connectLimitMs = std::max<int64_t>(10000, 2000 * int64_t(m_Settings.keepalive));
    int backoff = m_Settings.backoffMinMs;
    bool socket = false, failing = false, tlsReady = !m_Settings.tls;
    // The zeros make the first pass tick and refresh at once. connectStart is held against
    // connectLimitMs: a keepalive of 60 s allows 120 s for the broker's answer, one of 3 s still
    // allows 10 s.
    int64_t nextTick = 0, nextRefresh = 0, connectStart = 0;
    // One line for the first failure after a session or a start, and for
    // each change of reason; attempts that fail the same way are quiet.
    std::string lastFailure;
    // Returns false when the bridge is stopping, and the caller then leaves the loop. m_bSession
    // is read for the log before it is cleared, so losing a session is logged even if the reason
    // is the same as last time.
    auto retry = [&](const std::string& what) {
        if (m_bSession || !failing || what != lastFailure)
            Log("mqtt bridge: " + what + ", retrying");
        lastFailure = what;
        m_bSession = false;
        socket = false;
        failing = true;
        m_bDisconnected = false;
        mosquitto_disconnect(m_pMosq);
        bool go = Sleep(backoff);
        // Doubled after the wait, so the first wait is the minimum: from 1000 with a maximum of
        // 5000 the waits are 1000, 2000, 4000, 5000.
        backoff = std::min(backoff * 2, m_Settings.backoffMaxMs);
        return go;
    };
    for (;;) {
        {
            CMutexLock lock(m_Mutex);
            if (m_bStop)
                break;
        }
        const int64_t now = NowMs();
        if (now >= nextTick) {
            m_View.Tick(now, 0);
            PublishStreams(now >= nextRefresh);
            if (now >= nextRefresh) {
                // Memory alarms come only with low-memory episodes; the
                // resident size is worth showing in between too.
                m_Outbox.SetState(m_Settings.device + "/json/memory",
                                  MemoryJson(m_View.Snapshot(), ResidentBytes()));
                nextRefresh = now + kRefreshMs;
            }
            nextTick = now + kTickMs;
        }
        PublishSnapshots();
        if (m_bSession && !m_bSwept && m_SweepAtMs != 0 && now >= m_SweepAtMs)
            SweepLeftovers();
        if (!socket) {
            // With TLS configured there is no connection without it: the
            // credentials never leave in the clear.
            std::string why;
            // Once the set-up has succeeded, tlsReady stays true for the life of the thread, and
            // reconnections do not repeat it.
            if (!tlsReady && !(tlsReady = SetUpTls(why))) {
                if (!retry("TLS set-up failed, not connecting to " + where + ": " + why))
                    break;
                continue;
            }
            errno = 0;
            const int rc = mosquitto_connect_async(m_pMosq, m_Settings.host.c_str(),
                                                   m_Settings.port, m_Settings.keepalive);
            // Saved at once, since building the message could overwrite it.
            const int err = errno;
            if (rc != MOSQ_ERR_SUCCESS) {
                if (!retry("cannot reach " + where + ": " + Reason(rc, err)))
                    break;
                continue;
            }
            // This says only that an attempt is under way. The broker's answer comes later,
            // through mosquitto_loop and OnConnect.
            socket = true;
            connectStart = now;
            continue;
        }
        errno = 0;
        // Waits up to 100 ms for network traffic and runs the callbacks. It also paces the thread,
        // so a message put in the outbox may wait about that long.
        int rc = mosquitto_loop(m_pMosq, 100, 1);
        const int err = errno;
        // The loop may report success although the disconnect callback has run; the code noted
        // there then takes its place.
        if (rc == MOSQ_ERR_SUCCESS && m_bDisconnected)
            rc = m_DisconnectCode;
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string reason = Reason(rc, err);
            if (!retry((m_bSession ? "lost the connection to " : "cannot reach ") + where + ": " +
                       reason))
                break;
            continue;
        }
        if (m_bConnack) {
            m_bConnack = false;
            // The connection was made but the broker turned it down, for instance with code 5, not
            // authorized.
            if (m_ConnackCode != 0) {
                if (!retry(where +
                           " refused the connection: " + mosquitto_connack_string(m_ConnackCode)))
                    break;
                continue;
            }
            m_bSession = true;
            Session();
        }
        if (m_bSession) {
            // The back-off returns to its minimum only once the broker has accepted us. One that
            // answers but refuses keeps lengthening the waits.
            failing = false;
            backoff = m_Settings.backoffMinMs;
            ClearRetained();
            PublishDue();
        } else if (now - connectStart > connectLimitMs &&
                   !retry("no answer from " + where + " within " +
                          std::to_string(connectLimitMs / 1000) + " s")) {
            break;
        }
    }
    if (socket && m_bSession) {
        // A clean goodbye: the will is only for deaths.
        mosquitto_publish(m_pMosq, nullptr, (m_Settings.device + "/status").c_str(), 7, "offline",
                          1, true);
        // Gives the message up to 10 rounds of 50 ms, about half a second, to leave. The limit
        // matters because Stop is waiting in join.
        for (int i = 0; i < 10 && mosquitto_want_write(m_pMosq); ++i)
            mosquitto_loop(m_pMosq, 50, 1);
        // This comes after the "offline" message, because on an orderly disconnect the broker
        // discards the will and would not announce it for us. The last loop call gives the
        // disconnect packet a chance to go out.
        mosquitto_disconnect(m_pMosq);
        mosquitto_loop(m_pMosq, 50, 1);
    }
}

} // namespace ox::integ
