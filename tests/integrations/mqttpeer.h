// A real MQTT broker for the scenario tests (mosquitto on a loopback port,
// nothing kept across its restarts) and a subscriber to everything on it,
// which records every message on libmosquitto's own network thread.
#pragma once

#include "integtest.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace integtest {

using namespace std::chrono_literals;
using vdztest::Child;
using vdztest::WaitUntil;
using vdztest::WriteFile;

// Runs a broker process on a loopback port and collects what passes through it for a test to
// check. The broker has to accept connections before a subscriber is constructed, since the
// subscriber connects once in its constructor. From then on the network thread appends to a list
// under a mutex, and the test thread polls copies of it.
struct Message {
    std::string topic, payload;
    bool retained;
};

// A broker on 127.0.0.1:port, with nothing kept across restarts.
class CBroker {
public:
    CBroker(const fs::path& dir, int port, const std::string& extra = "")
        : m_Conf(dir / "broker.conf"), m_Port(port) {
        // The extra text follows the listener line, so listener options in it apply to this
        // listener.
        WriteFile(m_Conf, "per_listener_settings false\nallow_anonymous true\npersistence false\n"
                          "listener " +
                              std::to_string(port) + " 127.0.0.1\n" + extra);
    }
    void Start() {
        m_pChild = std::make_unique<Child>(
            std::vector<std::string>{FindProgram("mosquitto"), "-c", m_Conf.string()});
        // A failed ASSERT_TRUE returns from Start only; the caller carries on.
        ASSERT_TRUE(WaitUntil([&] { return Listening(); }, 30s)) << m_pChild->Stderr();
    }
    void Stop() {
        // Needs a Start before it, as m_pChild is null until then and again after Stop.
        m_pChild->Kill(SIGTERM);
        m_pChild->Wait(30s);
        m_pChild.reset();
    }

private:
    bool Listening() const;
    fs::path m_Conf;
    int m_Port;
    std::unique_ptr<Child> m_pChild;
};

inline bool CBroker::Listening() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(m_Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return accepted;
}

// A subscriber to everything, on libmosquitto's own network thread.
class CSubscriber {
public:
    explicit CSubscriber(int port) {
        mosquitto_lib_init();
        // With no client id and a clean session, the broker keeps no subscription for this client
        // between connections.
        m_pMosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_pMosq, [](mosquitto*, void* self,
                                                   const mosquitto_message* m) {
            auto* s = static_cast<CSubscriber*>(self);
            std::lock_guard lock(s->m_Mutex);
            // Copied by length, because libmosquitto frees the message after the callback and a
            // payload may hold zero bytes.
            s->m_Messages.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), size_t(m->payloadlen)),
                 m->retain});
        });
        mosquitto_connect_callback_set(m_pMosq, [](mosquitto* m, void*, int rc) {
            // Subscribing here, not after mosquitto_connect, renews the subscription when the
            // network thread reconnects after a broker restart.
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "#", 1);
        });
        EXPECT_EQ(mosquitto_connect(m_pMosq, "127.0.0.1", port, 5), MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(m_pMosq);
    }
    ~CSubscriber() {
        // The disconnect lets the network thread finish; it must be stopped before the handle and
        // the members it uses go away.
        mosquitto_disconnect(m_pMosq);
        mosquitto_loop_stop(m_pMosq, true);
        mosquitto_destroy(m_pMosq);
    }
    void Publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(m_pMosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
    }
    std::vector<Message> Messages() {
        std::lock_guard lock(m_Mutex);
        return m_Messages;
    }
    // The last payload seen on topic, or "<none>".
    std::string Last(const std::string& topic) {
        std::lock_guard lock(m_Mutex);
        for (auto it = m_Messages.rbegin(); it != m_Messages.rend(); ++it)
            if (it->topic == topic)
                return it->payload;
        return "<none>";
    }
    bool WaitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds timeout = 60s) {
        // Compares only the newest payload: if "on" and then "off" arrive between two polls, a
        // wait for "on" misses it.
        return WaitUntil([&] { return Last(topic) == payload; }, timeout);
    }
    bool RetainedSeen(const std::string& topic) {
        std::lock_guard lock(m_Mutex);
        // The broker sets the flag on stored messages sent for a new subscription, not on live
        // ones.
        for (const Message& m : m_Messages)
            if (m.topic == topic && m.retained)
                return true;
        return false;
    }

private:
    mosquitto* m_pMosq;
    std::mutex m_Mutex;
    std::vector<Message> m_Messages; // m_Mutex
};

} // namespace integtest
