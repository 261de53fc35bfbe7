// The ZeroMQ peer: inproc PUB/SUB, one PUB socket per producer thread, one
// SUB socket per consumer thread connected to every PUB. Copying variant:
// the payload is copied into the message (as our post copies it);
// zero-copy variant: each message owns a fresh heap block that the library
// frees when its last receiver closes it.
#include "releaser.h"
#include "system.h"

#include <cstdlib>
#include <zmq.h>

namespace bench {
namespace {

constexpr size_t kProbe = 1; // hand-shake messages, until subscriptions took

void FreeBlock(void* data, void*) { std::free(data); }

class CZmq : public CSystem {
public:
    explicit CZmq(bool zeroCopy) : m_bZeroCopy(zeroCopy) {}
    std::string Name() const override { return m_bZeroCopy ? "zmq zero-copy" : "zmq copy"; }

    void Open(const CWorkload& work) override {
        m_pContext = zmq_ctx_new();
        const int producers = work.producers, consumers = work.consumers;
        m_Pubs.assign(static_cast<size_t>(producers), nullptr);
        m_Ready.reset(new std::atomic<int>[static_cast<size_t>(producers)]);
        for (int p = 0; p < producers; ++p) {
            m_Ready[p] = 0;
            m_Pubs[p] = zmq_socket(m_pContext, ZMQ_PUB);
            int hwm = 0; // no drops: the producers' window bounds the backlog
            zmq_setsockopt(m_Pubs[p], ZMQ_SNDHWM, &hwm, sizeof hwm);
            zmq_bind(m_Pubs[p], Endpoint(p).c_str());
        }
        m_Keeper =
            std::make_unique<CDelayedRelease<zmq_msg_t>>([](zmq_msg_t& m) { zmq_msg_close(&m); });
        for (int c = 0; c < consumers; ++c) {
            void* sub = zmq_socket(m_pContext, ZMQ_SUB);
            int hwm = 0;
            zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
            zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
            for (int p = 0; p < producers; ++p)
                zmq_connect(sub, Endpoint(p).c_str());
            m_Consumers.emplace_back([this, sub, c, producers] { Consume(sub, c, producers); });
        }
        StartProducers(
            m_Producers, producers,
            [this](int p, const char* b, uint32_t n, uint64_t stamp) { Send(p, b, n, stamp); },
            [this, consumers](int p) {
                // PUB drops what it sends before a subscription arrived.
                while (m_Ready[p].load() < consumers) {
                    const char who = static_cast<char>(p);
                    zmq_send(m_Pubs[p], &who, kProbe, ZMQ_DONTWAIT);
                    timespec ts{0, 1000000};
                    nanosleep(&ts, nullptr);
                }
            });
        for (int p = 0; p < producers; ++p)
            while (m_Ready[p].load() < consumers)
                sched_yield();
    }

    void Close() override {
        for (auto& t : m_Producers)
            t.join();
        m_Producers.clear();
        for (void* pub : m_Pubs)
            zmq_close(pub);
        m_Pubs.clear();
        zmq_ctx_shutdown(m_pContext); // consumers' receive fails with ETERM
        for (auto& t : m_Consumers)
            t.join();
        m_Consumers.clear();
        m_Keeper.reset();
        zmq_ctx_term(m_pContext);
    }

private:
    static std::string Endpoint(int p) { return "inproc://bench" + std::to_string(p); }

    void Send(int p, const char* b, uint32_t n, uint64_t stamp) {
        const size_t bytes = PeerBytes(n);
        if (!m_bZeroCopy) {
            if (n < kStampBytes) {
                zmq_send(m_Pubs[p], &stamp, sizeof stamp, 0);
                return;
            }
            zmq_send(m_Pubs[p], b, bytes, 0);
            return;
        }
        // The producer writes its data straight into a block it gives away.
        char* block = static_cast<char*>(std::malloc(bytes));
        std::memcpy(block, &stamp, sizeof stamp);
        zmq_msg_t msg;
        zmq_msg_init_data(&msg, block, bytes, &FreeBlock, nullptr);
        zmq_msg_send(&msg, m_Pubs[p], 0);
    }

    void Consume(void* sub, int c, int producers) {
        CRunShared& s = *VdzBenchShared();
        std::vector<bool> seen(static_cast<size_t>(producers), false);
        for (;;) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, sub, 0) < 0) {
                zmq_msg_close(&msg);
                break;
            }
            if (zmq_msg_size(&msg) == kProbe) {
                // The probe names its producer; count each pair once.
                const int p = *static_cast<const char*>(zmq_msg_data(&msg));
                if (!seen[static_cast<size_t>(p)]) {
                    seen[static_cast<size_t>(p)] = true;
                    m_Ready[p].fetch_add(1);
                }
                zmq_msg_close(&msg);
                continue;
            }
            s.Deliver(c, StampOf(zmq_msg_data(&msg)));
            if (c == 0 && s.work.kind == EKind::Mix)
                m_Keeper->Push(msg);
            else
                zmq_msg_close(&msg);
        }
        zmq_close(sub);
    }

    const bool m_bZeroCopy;
    void* m_pContext = nullptr;
    std::vector<void*> m_Pubs;                   // each used by its producer only
    std::unique_ptr<std::atomic<int>[]> m_Ready; // consumers that heard producer p
    std::vector<std::thread> m_Producers, m_Consumers;
    std::unique_ptr<CDelayedRelease<zmq_msg_t>> m_Keeper;
};

} // namespace

std::unique_ptr<CSystem> MakeZmq(bool zeroCopy) { return std::make_unique<CZmq>(zeroCopy); }

} // namespace bench
