// The plain baseline: one queue under a mutex with a condition variable,
// one dispatching thread, and fan-out by shared pointer to every consumer.
// Producers post on their threads; consumers run on the dispatching thread.
#include "releaser.h"
#include "system.h"

#include <deque>

namespace bench {
namespace {

using CMessage = std::shared_ptr<std::vector<char>>;

// Open starts the keeper and the dispatcher before the producers, and Close ends them in the
// reverse order, so a posted message finds its dispatcher running.
class CBaseline : public CSystem {
public:
    std::string Name() const override { return "mutex+condvar"; }

    void Open(const CWorkload& work) override {
        // Needs no lock, as the dispatcher has not started yet; a flag left true by an earlier
        // Close would end Dispatch at the first empty queue.
        m_bClosing = false;
        m_Keeper = std::make_unique<CDelayedRelease<CMessage>>([](CMessage& m) { m.reset(); });
        m_Dispatcher = std::thread([this, consumers = work.consumers] { Dispatch(consumers); });
        StartProducers(
            m_Producers, work.producers,
            [this](int, const char* b, uint32_t n, uint64_t stamp) {
                // Allocated and copied before the lock is taken, to keep the critical section down
                // to the push.
                auto message = std::make_shared<std::vector<char>>(b, b + PeerBytes(n));
                // With n = 0, say, the stamp is not in b, yet Dispatch reads it from the message
                // data alone.
                if (n < kStampBytes)
                    std::memcpy(message->data(), &stamp, sizeof stamp);
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    m_Queue.push_back(std::move(message));
                }
                m_Cond.notify_one();
            },
            [](int) {});
    }

    void Close() override {
        CRunShared& s = *VdzBenchShared();
        // Once the producers have ended nothing more is pushed, so closing with an empty queue is
        // final.
        for (auto& t : m_Producers)
            t.join();
        m_Producers.clear();
        (void)s;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bClosing = true;
        }
        m_Cond.notify_one();
        m_Dispatcher.join();
        // Only after the join, since Dispatch pushes into the keeper.
        m_Keeper.reset();
    }

private:
    void Dispatch(int consumers) {
        CRunShared& s = *VdzBenchShared();
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Cond.wait(lock, [&] { return m_bClosing || !m_Queue.empty(); });
            // Closing alone does not end the loop: three messages still queued are delivered
            // first.
            if (m_Queue.empty())
                return;
            CMessage message = std::move(m_Queue.front());
            m_Queue.pop_front();
            // Producers can post while the consumers run.
            lock.unlock();
            for (int c = 0; c < consumers; ++c) {
                CMessage mine = message; // each receiver holds its share
                s.Deliver(c, StampOf(mine->data()));
                if (c == 0 && s.work.kind == EKind::Mix)
                    m_Keeper->Push(std::move(mine));
            }
            // Drops the dispatcher's share before relocking, so if it is the last one the block is
            // freed outside the mutex.
            message.reset();
            lock.lock();
        }
    }

    std::mutex m_Mutex; // guards m_Queue, m_bClosing
    std::condition_variable m_Cond;
    std::deque<CMessage> m_Queue;
    bool m_bClosing = false;
    std::thread m_Dispatcher;
    std::vector<std::thread> m_Producers;
    std::unique_ptr<CDelayedRelease<CMessage>> m_Keeper;
};

} // namespace

std::unique_ptr<CSystem> MakeBaseline() { return std::make_unique<CBaseline>(); }

} // namespace bench
