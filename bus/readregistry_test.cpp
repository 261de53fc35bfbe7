// The synchronous read registry with real threads: pacing of payload
// replies, refusals, blocked keys, registration and the release at stop.
#include "bus/readregistry.h"
#include "host/dvrcore.h"
#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono;

namespace {

constexpr uint32_t KEY = 0x4711, OTHER = 0x4712;

// A Read thread: registered with key while body runs.
class Reader {
public:
    Reader(dvrcore& core, uint32_t key, std::function<void()> body)
        : m_Thread([&core, key, body] {
              core.ReadThread(key, pt::pthrself(), true);
              body();
              core.ReadThread(key, pt::pthrself(), false);
          }) {}
    ~Reader() { m_Thread.join(); }

private:
    std::thread m_Thread;
};

size_t Readers(dvrcore& core) {
    CMutexLock lock(core.m_ReadMutex);
    return core.m_Readers.size();
}

// The only registered reader's parked buffer.
char* Parked(dvrcore& core) {
    CMutexLock lock(core.m_ReadMutex);
    return core.m_Readers.size() == 1 ? core.m_Readers.begin()->second->parked : nullptr;
}

struct ReadRegistry : ::testing::Test {
    dvrcore core{wxFileName("/tmp/vdz-primitives/vuDezova")};
    char first[8] = "first", second[8] = "second", third[8] = "third";
};

TEST_F(ReadRegistry, SecondPayloadReplyWaitsUntilTheFirstIsRetired) {
    std::atomic<int> step{0};
    std::atomic<int> results{0};
    std::atomic<bool> leave{false};
    {
        Reader reader(core, KEY, [&] {
            results += core.AdmitReply(KEY, first);
            step = 1;
            results += core.AdmitReply(KEY, second);
            step = 2;
            vdztest::WaitUntil([&] { return leave.load(); });
        });
        ASSERT_TRUE(vdztest::WaitUntil([&] { return step.load() == 1; }));
        EXPECT_EQ(Parked(core), first);
        // A wake for some other buffer does not let it go.
        core.WakeReaders(third);
        core.WakeReaders(nullptr);
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(step.load(), 1) << "the second payload reply must wait";
        core.WakeReaders(first);
        ASSERT_TRUE(vdztest::WaitUntil([&] { return step.load() == 2; }));
        EXPECT_EQ(Parked(core), second);
        leave = true;
    }
    EXPECT_EQ(results.load(), EVR_OK);
    EXPECT_EQ(Readers(core), 0u);
}

TEST_F(ReadRegistry, RepliesWithoutPayloadNeverWait) {
    std::atomic<bool> done{false};
    std::atomic<int> results{0};
    Reader reader(core, KEY, [&] {
        results += core.AdmitReply(KEY, first); // in flight, never retired here
        for (int i = 0; i < 5; ++i)
            results += core.AdmitReply(KEY, nullptr);
        done = true;
    });
    EXPECT_TRUE(vdztest::WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(results.load(), EVR_OK);
    if (!done)
        core.ReleaseAllReaders(); // so that a failing case still ends
}

TEST_F(ReadRegistry, UnregisteredThreadsAreRefused) {
    // This thread never registered; nor did a thread whose key was 0.
    EXPECT_EQ(core.AdmitReply(KEY, nullptr), EVR_REFUSED);
    EXPECT_EQ(core.AdmitReply(KEY, first), EVR_REFUSED);
    std::atomic<int> result{-1};
    {
        Reader reader(core, 0, [&] { result = core.AdmitReply(KEY, nullptr); });
    }
    EXPECT_EQ(result.load(), EVR_REFUSED);
    // Another thread's registration does not admit this one.
    std::atomic<bool> registered{false}, leave{false};
    {
        Reader reader(core, KEY, [&] {
            registered = true;
            vdztest::WaitUntil([&] { return leave.load(); });
        });
        ASSERT_TRUE(vdztest::WaitUntil([&] { return registered.load(); }));
        EXPECT_EQ(core.AdmitReply(KEY, nullptr), EVR_REFUSED);
        leave = true;
    }
}

TEST_F(ReadRegistry, BlockedKeyRefusesARegisteredReaderUntilUnblocked) {
    std::atomic<int> blocked{-1}, blockedPayload{-1}, other{-1}, unblocked{-1};
    core.BlockReplyKey(KEY);
    {
        Reader reader(core, KEY, [&] {
            blocked = core.AdmitReply(KEY, nullptr);
            blockedPayload = core.AdmitReply(KEY, first);
            // Any key that is not blocked goes, whatever the registration's.
            other = core.AdmitReply(OTHER, nullptr);
            core.UnblockReplyKey(KEY);
            unblocked = core.AdmitReply(KEY, second);
        });
    }
    EXPECT_EQ(blocked.load(), EVR_REFUSED);
    EXPECT_EQ(blockedPayload.load(), EVR_REFUSED);
    EXPECT_EQ(other.load(), EVR_OK);
    EXPECT_EQ(unblocked.load(), EVR_OK) << "the refused payload must not have taken the unit";
}

TEST_F(ReadRegistry, KeyZeroChangesNothing) {
    core.ReadThread(0, pt::pthrself(), true);
    EXPECT_EQ(Readers(core), 0u);
    core.ReadThread(KEY, pt::pthrself(), true);
    core.ReadThread(0, pt::pthrself(), false);
    EXPECT_EQ(Readers(core), 1u);
    core.ReadThread(KEY, pt::pthrself(), false);
    EXPECT_EQ(Readers(core), 0u);
    core.ReadThread(KEY, pt::pthrself(), false); // nothing to remove
    EXPECT_EQ(Readers(core), 0u);
}

TEST_F(ReadRegistry, RegisteringTwiceKeepsTheEntry) {
    core.ReadThread(KEY, pt::pthrself(), true);
    ASSERT_EQ(core.AdmitReply(KEY, first), EVR_OK);
    CStoredProvider* before;
    {
        CMutexLock lock(core.m_ReadMutex);
        before = core.m_Readers.begin()->second;
    }
    core.ReadThread(OTHER, pt::pthrself(), true);
    {
        CMutexLock lock(core.m_ReadMutex);
        ASSERT_EQ(core.m_Readers.size(), 1u);
        EXPECT_EQ(core.m_Readers.begin()->second, before);
        EXPECT_EQ(before->parked, first);
        EXPECT_EQ(before->semaphore.value(), 0);
    }
    // The registration key is not stored: removal under another key works.
    core.ReadThread(OTHER, pt::pthrself(), false);
    EXPECT_EQ(Readers(core), 0u);
}

TEST_F(ReadRegistry, WakeReleasesEveryReaderParkedOnTheBuffer) {
    // Two readers replying with the same buffer (as far as the registry
    // knows) are both woken by its retirement.
    std::atomic<int> passed{0}, parked{0};
    {
        auto body = [&] {
            core.AdmitReply(KEY, first);
            ++parked;
            core.AdmitReply(KEY, second);
            ++passed;
        };
        Reader r1(core, KEY, body), r2(core, KEY, body);
        ASSERT_TRUE(vdztest::WaitUntil([&] { return parked.load() == 2; }));
        core.WakeReaders(first);
        EXPECT_TRUE(vdztest::WaitUntil([&] { return passed.load() == 2; }));
    }
}

TEST_F(ReadRegistry, ReleaseAllReadersLetsAWaitingReaderGoOn) {
    std::atomic<int> step{0};
    std::atomic<int> results{0};
    {
        Reader reader(core, KEY, [&] {
            results += core.AdmitReply(KEY, first);
            step = 1;
            results += core.AdmitReply(KEY, second); // waits: nobody retires first
            step = 2;
            results += core.AdmitReply(KEY, third); // after the release: no wait
            results += core.AdmitReply(KEY, first);
            step = 3;
        });
        ASSERT_TRUE(vdztest::WaitUntil([&] { return step.load() == 1; }));
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(step.load(), 1);
        core.ReleaseAllReaders();
        EXPECT_TRUE(vdztest::WaitUntil([&] { return step.load() == 3; }));
    }
    EXPECT_EQ(results.load(), EVR_OK);
    // A reader registered after the release does not wait either.
    std::atomic<bool> done{false};
    {
        Reader late(core, KEY, [&] {
            core.AdmitReply(KEY, first);
            core.AdmitReply(KEY, second);
            done = true;
        });
        EXPECT_TRUE(vdztest::WaitUntil([&] { return done.load(); }));
    }
}

} // namespace
