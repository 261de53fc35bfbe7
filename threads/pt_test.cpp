// The threading layer's semantics that the core relies on.
#include "threads/pt.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono;

namespace {

// Runs the trigger, semaphore, timed semaphore, thread and sleep calls against real threads and
// the steady clock. Where a wait should block, a second thread enters it, the main thread sleeps
// briefly, checks that it has not passed, then posts and joins. Flags and counters read while
// another thread may still write them are atomics. Looper and OneShot subclass pt::thread and
// record how far execute and cleanup got.
TEST(Trigger, PostWhileNobodyWaitsIsRememberedOnce) {
    pt::trigger t(true, false);
    t.post();
    t.post();
    t.wait(); // returns at once: the posts were remembered, as one
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        t.wait();
        passed = true;
    });
    // The sleep can only hide a failure, not cause one: if the waiter has not been scheduled yet,
    // passed is still false.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(passed.load()) << "an auto-reset trigger lets one wait through per post";
    t.post();
    waiter.join();
    EXPECT_TRUE(passed.load());
}

// Two threads hand a turn back and forth through two triggers, so each
// post races the other side's fall into sleep. A lost wake leaves both
// waiting: the test then fails, and posts until they are out.
TEST(Trigger, EveryPostWakesAThreadFallingAsleep) {
    constexpr int kRounds = 20000;
    pt::trigger ping(true, false), pong(true, false);
    std::atomic<int> rounds{0};
    std::atomic<bool> done{false}, partnerDone{false};
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping.wait();
            pong.post();
        }
        partnerDone = true;
    });
    std::thread starter([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping.post();
            pong.wait();
            // Relaxed is enough: the count only feeds the failure message, and nothing is ordered
            // by it.
            rounds.fetch_add(1, std::memory_order_relaxed);
        }
        done = true;
    });
    // Only a failing run lasts this long; the loop below ends as soon as the starter is done.
    const auto deadline = steady_clock::now() + seconds(60);
    while (!done.load() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(done.load()) << "stuck after " << rounds.load() << " of " << kRounds << " rounds";
    // A thread left in wait would make the joins hang. One post frees at most one wait and many
    // rounds may remain, so posting repeats until both flags are set.
    while (!done.load() || !partnerDone.load()) {
        if (!done.load())
            pong.post();
        if (!partnerDone.load())
            ping.post();
        std::this_thread::sleep_for(milliseconds(1));
    }
    partner.join();
    starter.join();
}

TEST(Semaphore, CountsUnits) {
    pt::semaphore s(1);
    // Takes the only unit, so the value drops to 0 and the waiter's wait has to block until the
    // post.
    s.wait();
    EXPECT_EQ(s.value(), 0);
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        s.wait();
        passed = true;
    });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(passed.load());
    s.post();
    waiter.join();
    EXPECT_TRUE(passed.load());
}

TEST(TimedSem, TimesOutAndTakesUnits) {
    pt::timedsem s(0);
    auto start = steady_clock::now();
    EXPECT_FALSE(s.wait(30));
    // 5 ms below the requested 30, as slack for rounding in the timed wait.
    EXPECT_GE(steady_clock::now() - start, milliseconds(25));
    s.post();
    // A zero timeout still succeeds, because the post left a unit to take.
    EXPECT_TRUE(s.wait(0));
}

// Repeats long relax calls until signalled. Both pointers are optional and may stay null; what
// they point to must outlive the object.
class Looper : public pt::thread {
public:
    explicit Looper(bool autofree, std::atomic<int>* cleanups = nullptr)
        : pt::thread(autofree), m_pCleanups(cleanups) {}
    ~Looper() override {
        if (m_pDestroyed)
            *m_pDestroyed = true;
    }
    std::atomic<int> passes{0};
    std::atomic<bool> relaxedEarly{false};
    std::atomic<bool> entered{false}; // the loop has begun
    std::atomic<bool>* m_pDestroyed = nullptr;

protected:
    void execute() override {
        while (!get_signaled()) {
            // Set once the loop test has passed but before relax, so a signal may land between the
            // two. The test therefore also needs relax to return true for a signal that came
            // first.
            entered = true;
            // A long wait: only signal() can end it quickly.
            if (relax(10000))
                relaxedEarly = true;
            ++passes;
        }
    }
    void cleanup() override {
        if (m_pCleanups)
            ++*m_pCleanups;
    }

private:
    std::atomic<int>* m_pCleanups;
};

TEST(Thread, SignalEndsTimedWaitEarly) {
    Looper t(false);
    t.start();
    // Signalled before its first pass, the loop would end without waiting.
    while (!t.entered)
        std::this_thread::sleep_for(milliseconds(1));
    auto start = steady_clock::now();
    t.signal();
    t.waitfor();
    EXPECT_LT(steady_clock::now() - start, seconds(60));
    EXPECT_TRUE(t.relaxedEarly.load());
    EXPECT_TRUE(t.get_finished());
    EXPECT_TRUE(t.get_signaled());
}

// Deletes itself, so it must come from new and not be touched after start. Its progress lives in
// the test's atomics: order goes from 0 to 1 in execute and to 2 in cleanup, and each step checks
// the one before.
class OneShot : public pt::thread {
public:
    OneShot(std::atomic<int>* order, std::atomic<bool>* destroyed)
        : pt::thread(true), m_pOrder(order), m_pDestroyed(destroyed) {}
    ~OneShot() override {
        // cleanup ran before the object deleted itself
        if (m_pOrder->load() == 2)
            *m_pDestroyed = true;
    }

protected:
    void execute() override { *m_pOrder = 1; }
    void cleanup() override {
        if (m_pOrder->load() == 1)
            *m_pOrder = 2;
    }

private:
    std::atomic<int>* m_pOrder;
    std::atomic<bool>* m_pDestroyed;
};

TEST(Thread, AutofreeDeletesItselfAfterCleanup) {
    std::atomic<int> order{0};
    std::atomic<bool> destroyed{false};
    (new OneShot(&order, &destroyed))->start();
    // Polls the flag instead of calling waitfor, since the object may already be gone.
    auto end = steady_clock::now() + seconds(10);
    while (!destroyed && steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(order.load(), 2);
    EXPECT_TRUE(destroyed.load());
}

TEST(Thread, IdentityIsTheCallersOwn) {
    unsigned long mine = pt::pthrself();
    EXPECT_TRUE(pt::pthrequal(mine));
    unsigned long other = 0;
    // The join comes before the read of other, so a plain variable will do.
    std::thread([&] { other = pt::pthrself(); }).join();
    EXPECT_FALSE(pt::pthrequal(other));
}

TEST(Sleep, SleepsAtLeastTheTime) {
    auto start = steady_clock::now();
    pt::psleep(20);
    EXPECT_GE(steady_clock::now() - start, milliseconds(20));
}

} // namespace
