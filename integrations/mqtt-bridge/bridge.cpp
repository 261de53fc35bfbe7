// The bridge thread: connection, back-off, publishing, requests.
#include "bridge.h"

#include "pluginglue.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <unistd.h>

namespace ox::integ {

namespace {
constexpr size_t kMaxPending = 256;
constexpr int64_t kTickMs = 500;

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "vudezova";
    return name;
}
bool ValidRoot(const std::string& r) {
    return !r.empty() && r.find_first_of("+#") == std::string::npos && r.front() != '/' &&
           r.back() != '/';
}
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}
} // namespace

BridgeSettings BridgeSettings::From(const CSettingsFile& f) {
    BridgeSettings s;
    s.host = f.Get("host", s.host);
    s.port = int(f.GetInt("port", s.port));
    s.device = f.Get("device", HostName());
    if (!ValidRoot(s.device)) s.device = "vudezova";
    s.username = f.Get("username");
    s.password = f.Get("password");
    s.cafile = f.Get("cafile");
    s.capath = f.Get("capath");
    s.certfile = f.Get("certfile");
    s.keyfile = f.Get("keyfile");
    s.keepalive = int(f.GetInt("keepalive", s.keepalive));
    long buffer = f.GetInt("buffer", long(s.buffer));
    s.buffer = buffer > 0 ? size_t(buffer) : 1;
    s.backoffMinMs = int(f.GetInt("backoff_min_ms", s.backoffMinMs));
    s.backoffMaxMs = int(f.GetInt("backoff_max_ms", s.backoffMaxMs));
    if (s.backoffMinMs < 10) s.backoffMinMs = 10;
    if (s.backoffMaxMs < s.backoffMinMs) s.backoffMaxMs = s.backoffMinMs;
    return s;
}

CMqttBridge::CMqttBridge(const BridgeSettings& settings, uint32_t pluginId, PluginEventFn post)
    : m_Settings(settings), m_PluginId(pluginId), m_Post(post), m_Outbox(settings.buffer) {}

CMqttBridge::~CMqttBridge() { Stop(); }

void CMqttBridge::Start() {
    m_pMosq = mosquitto_new(("vudezova-" + m_Settings.device).c_str(), true, this);
    if (!m_pMosq) {
        Log("mqtt bridge: cannot create the client");
        return;
    }
    const std::string status = m_Settings.device + "/status";
    mosquitto_will_set(m_pMosq, status.c_str(), 7, "offline", 1, true);
    if (!m_Settings.username.empty())
        mosquitto_username_pw_set(m_pMosq, m_Settings.username.c_str(),
                                  m_Settings.password.empty() ? nullptr
                                                              : m_Settings.password.c_str());
    if (!m_Settings.cafile.empty() || !m_Settings.capath.empty()) {
        auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        if (mosquitto_tls_set(m_pMosq, opt(m_Settings.cafile), opt(m_Settings.capath),
                              opt(m_Settings.certfile), opt(m_Settings.keyfile),
                              nullptr) != MOSQ_ERR_SUCCESS)
            Log("mqtt bridge: the TLS files cannot be used");
    }
    mosquitto_connect_callback_set(m_pMosq, &CMqttBridge::OnConnect);
    mosquitto_disconnect_callback_set(m_pMosq, &CMqttBridge::OnDisconnect);
    mosquitto_message_callback_set(m_pMosq, &CMqttBridge::OnMessage);
    m_Thread = std::thread([this] { Run(); });
}

void CMqttBridge::Stop() {
    {
        std::lock_guard lock(m_Mutex);
        m_bStop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
    if (m_pMosq) {
        mosquitto_destroy(m_pMosq);
        m_pMosq = nullptr;
    }
}

void CMqttBridge::Log(const std::string& text) { PostLog(m_Post, m_PluginId, text); }

bool CMqttBridge::Sleep(int ms) {
    std::unique_lock lock(m_Mutex);
    return !m_Wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStop; });
}

// The callbacks run inside mosquitto_loop on the bridge thread. They only
// take note; the library is called again once the loop has returned, never
// from inside its callbacks, which hold its locks.
void CMqttBridge::OnConnect(mosquitto*, void* self, int rc) {
    auto* b = static_cast<CMqttBridge*>(self);
    b->m_ConnackCode = rc;
    b->m_bConnack = true;
}

void CMqttBridge::Session() {
    const std::string where = m_Settings.host + ":" + std::to_string(m_Settings.port);
    const std::string root = m_Settings.device;
    mosquitto_publish(m_pMosq, nullptr, (root + "/status").c_str(), 6, "online", 1, true);
    mosquitto_subscribe(m_pMosq, nullptr, (root + "/request/+/+/+").c_str(), 1);
    m_Outbox.MarkAllStateDue();
    m_PublishedDropped = UINT64_MAX;
    Log("mqtt bridge: connected to " + where + " as " + root);
}

void CMqttBridge::OnDisconnect(mosquitto*, void* self, int) {
    static_cast<CMqttBridge*>(self)->m_bSession = false;
}

void CMqttBridge::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    if (msg && msg->topic) static_cast<CMqttBridge*>(self)->Request(*msg);
}

void CMqttBridge::Request(const mosquitto_message& msg) {
    // <root>/request/<classes>/<type>/<tag>
    const std::string prefix = m_Settings.device + "/request/";
    std::string rest = msg.topic;
    if (rest.compare(0, prefix.size(), prefix) != 0) return;
    rest.erase(0, prefix.size());
    size_t a = rest.find('/'), b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos) return;
    std::string cls = rest.substr(0, a), typ = rest.substr(a + 1, b - a - 1), tag = rest.substr(b + 1);
    char* end1 = nullptr;
    char* end2 = nullptr;
    unsigned long classes = std::strtoul(cls.c_str(), &end1, 0);
    unsigned long type = std::strtoul(typ.c_str(), &end2, 0);
    if (cls.empty() || typ.empty() || tag.empty() || *end1 || *end2 ||
        classes == EVT_RELEASE || classes == EVT_BLOCK_REPLY) {
        Log("mqtt bridge: ignored a malformed request on " + std::string(msg.topic));
        return;
    }
    uint32_t key;
    {
        std::lock_guard lock(m_Mutex);
        do key = 0x4D510000u + (++m_NextKey & 0xFFFFu); while (key == 0 || m_Pending.count(key));
        if (m_Pending.size() >= kMaxPending) m_Pending.erase(m_Pending.begin());
        m_Pending[key] = tag;
    }
    _EventParmsIn in;
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.length = msg.payloadlen > 0 ? uint32_t(msg.payloadlen) : 0;
    in.data = in.length ? msg.payload : nullptr;
    in.sourceId = PLUGIN_ID_NONE;
    in.replyKey = key;
    in.classes = uint32_t(classes);
    in.type = uint32_t(type);
    _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
    m_Post(&in, &out);
}

bool CMqttBridge::OnReply(uint32_t replyKey, std::string_view payload) {
    std::string tag;
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Pending.find(replyKey);
        if (it == m_Pending.end()) return false;
        tag = it->second;
    }
    m_Outbox.Push(m_Settings.device + "/reply/" + tag, std::string(payload), 1);
    return true;
}

bool CMqttBridge::Connect() {
    // Asynchronous, so that Close never waits for a connect to time out.
    int rc = mosquitto_connect_async(m_pMosq, m_Settings.host.c_str(), m_Settings.port,
                                     m_Settings.keepalive);
    return rc == MOSQ_ERR_SUCCESS;
}

void CMqttBridge::PublishStreams() {
    for (const StreamInfo& s : m_View.Snapshot().streams) {
        const std::string state = StreamStateName(s.state);
        auto it = m_StreamStates.find(s.sourceId);
        if (it != m_StreamStates.end() && it->second == state) continue;
        m_StreamStates[s.sourceId] = state;
        m_Outbox.SetState(m_Settings.device + "/stream/" + Hex(s.sourceId), state);
    }
}

void CMqttBridge::PublishDue() {
    for (const OutMessage& m : m_Outbox.Take())
        mosquitto_publish(m_pMosq, nullptr, m.topic.c_str(), int(m.payload.size()),
                          m.payload.data(), m.qos, m.retain);
    const uint64_t dropped = m_Outbox.Dropped();
    if (dropped == m_PublishedDropped) return;
    m_PublishedDropped = dropped;
    const std::string d = std::to_string(dropped);
    mosquitto_publish(m_pMosq, nullptr, (m_Settings.device + "/bridge/dropped").c_str(),
                      int(d.size()), d.data(), 1, true);
}

void CMqttBridge::Run() {
    const std::string where = m_Settings.host + ":" + std::to_string(m_Settings.port);
    // A connection the broker has not accepted by then is given up: the
    // library sets no limit of its own on a connect that is never answered.
    const int64_t connectLimitMs = std::max(10000, 2000 * m_Settings.keepalive);
    int backoff = m_Settings.backoffMinMs;
    bool socket = false, failing = false;
    int64_t nextTick = 0, connectStart = 0;
    auto retry = [&](const char* what) {
        if (m_bSession || !failing) Log(std::string("mqtt bridge: ") + what + " " + where + ", retrying");
        m_bSession = false;
        socket = false;
        failing = true;
        mosquitto_disconnect(m_pMosq);
        bool go = Sleep(backoff);
        backoff = std::min(backoff * 2, m_Settings.backoffMaxMs);
        return go;
    };
    for (;;) {
        {
            std::lock_guard lock(m_Mutex);
            if (m_bStop) break;
        }
        const int64_t now = NowMs();
        if (now >= nextTick) {
            m_View.Tick(now, 0);
            PublishStreams();
            nextTick = now + kTickMs;
        }
        if (!socket) {
            socket = Connect();
            connectStart = now;
            if (!socket && !retry("cannot reach")) break;
            continue;
        }
        if (mosquitto_loop(m_pMosq, 100, 1) != MOSQ_ERR_SUCCESS) {
            if (!retry(m_bSession ? "lost the connection to" : "cannot reach")) break;
            continue;
        }
        if (m_bConnack) {
            m_bConnack = false;
            if (m_ConnackCode != 0) {
                Log("mqtt bridge: " + where + " refused the connection: " +
                    mosquitto_connack_string(m_ConnackCode));
                if (!retry("refused by")) break;
                continue;
            }
            m_bSession = true;
            Session();
        }
        if (m_bSession) {
            failing = false;
            backoff = m_Settings.backoffMinMs;
            PublishDue();
        } else if (now - connectStart > connectLimitMs && !retry("no answer from")) {
            break;
        }
    }
    if (socket && m_bSession) {
        // A clean goodbye: the will is only for deaths.
        mosquitto_publish(m_pMosq, nullptr, (m_Settings.device + "/status").c_str(), 7, "offline",
                          1, true);
        for (int i = 0; i < 10 && mosquitto_want_write(m_pMosq); ++i) mosquitto_loop(m_pMosq, 50, 1);
        mosquitto_disconnect(m_pMosq);
        mosquitto_loop(m_pMosq, 50, 1);
    }
}

} // namespace ox::integ
