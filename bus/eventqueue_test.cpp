// The event queue: posting order through wrap-around, growth and a growth
// the memory refuses, each thread's order and the order of posts that
// follow one another across threads, and no lost wake of a consumer that
// said it will sleep.
#include "bus/eventqueue.h"
#include "threads/pt.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct CBlocks {
    explicit CBlocks(size_t n) : blocks(new CPayloadBlock[n]) {}
    CPayloadBlock* operator[](size_t i) { return &blocks[i]; }
    std::unique_ptr<CPayloadBlock[]> blocks;
};

void PushNumbered(CPostedEvents& q, CBlocks& blocks, uint32_t n) {
    blocks[n]->event.replyKey = n;
    q.Push(blocks[n]);
}

TEST(EventQueue, KeepsOrderWhenGrowingWhileWrappedAround) {
    CPostedEvents posted;
    CEventQueue q(posted);
    CBlocks blocks(400);
    uint32_t next = 0, expected = 0;
    // Fill part of the first ring, then move the head well past its start.
    for (int i = 0; i < 40; ++i)
        PushNumbered(posted, blocks, next++);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(q.front().replyKey, expected++);
        q.pop_front();
    }
    // Wrap around and grow twice with the head in the middle, the posts
    // collected in several batches.
    for (int i = 0; i < 300; ++i) {
        PushNumbered(posted, blocks, next++);
        if (i % 70 == 0) {
            EXPECT_FALSE(q.empty());
        }
    }
    std::vector<uint32_t> seen;
    for (const _EventParmsIn& e : q)
        seen.push_back(e.replyKey);
    ASSERT_EQ(seen.size(), q.size());
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], expected + i);
    while (!q.empty()) {
        ASSERT_EQ(q.front().replyKey, expected++);
        q.pop_front();
    }
    EXPECT_EQ(expected, next);
}

// The ring's growth refused now and then (the memory short): nothing
// collected is lost or moves ahead of another, and the queue grows again
// once the memory comes back.
bool g_bRefuseGrowth = false;
size_t g_GrowthsAsked = 0;
bool MayGrow(size_t) {
    ++g_GrowthsAsked;
    return !g_bRefuseGrowth;
}

TEST(EventQueue, KeepsEveryRecordInOrderWhenTheRingCannotGrow) {
    struct Case {
        const char* name;
        uint32_t before;  // posted and collected while growth is allowed
        uint32_t popped;  // of those, taken before the refusal
        uint32_t refused; // posted while growth is refused, in batches of batch
        uint32_t batch;
    };
    const Case cases[] = {
        {"no ring yet", 0, 0, 200, 200},
        {"a full ring, one batch", 64, 0, 100, 100},
        {"a wrapped ring, several batches", 60, 50, 300, 37},
        {"one at a time beyond a full ring", 64, 0, 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPostedEvents posted;
        CEventQueue q(posted);
        q.SetGrowthCheck(MayGrow);
        CBlocks blocks(1000);
        uint32_t next = 0, expected = 0;
        g_bRefuseGrowth = false;
        for (uint32_t i = 0; i < c.before; ++i)
            PushNumbered(posted, blocks, next++);
        ASSERT_EQ(q.size(), c.before);
        for (uint32_t i = 0; i < c.popped; ++i)
            ASSERT_EQ(q.pop_front()->event.replyKey, expected++);
        g_bRefuseGrowth = true;
        g_GrowthsAsked = 0;
        for (uint32_t i = 0; i < c.refused; ++i) {
            PushNumbered(posted, blocks, next++);
            if ((i + 1) % c.batch == 0) {
                ASSERT_FALSE(q.empty());
            }
        }
        ASSERT_EQ(q.size(), next - expected);
        EXPECT_GT(g_GrowthsAsked, 0u) << "the ring never had to grow";
        std::vector<uint32_t> seen;
        for (const _EventParmsIn& e : q)
            seen.push_back(e.replyKey);
        ASSERT_EQ(seen.size(), next - expected);
        for (size_t i = 0; i < seen.size(); ++i)
            ASSERT_EQ(seen[i], expected + i);
        // Half taken while still refused, posts arriving meanwhile; the
        // rest once the ring may grow again.
        const uint32_t half = (next - expected) / 2;
        for (uint32_t i = 0; i < half; ++i) {
            ASSERT_EQ(q.front().replyKey, expected);
            ASSERT_EQ(q.pop_front()->event.replyKey, expected++);
            if (i % 10 == 0)
                PushNumbered(posted, blocks, next++);
        }
        g_bRefuseGrowth = false;
        for (int i = 0; i < 100; ++i)
            PushNumbered(posted, blocks, next++);
        while (!q.empty())
            ASSERT_EQ(q.pop_front()->event.replyKey, expected++);
        EXPECT_EQ(expected, next);
    }
}

// Producers post their own numbered sequences; a relay thread re-posts the
// last record it saw posted, so each relayed copy must come after its
// original.
TEST(EventQueue, KeepsEachThreadsOrderAndTheOrderOfPostsThatFollowOthers) {
    constexpr int kProducers = 4, kEach = 20000;
    CPostedEvents posted;
    CEventQueue q(posted);
    CBlocks blocks(static_cast<size_t>(kProducers) * kEach * 2);
    std::atomic<uint32_t> lastPosted{UINT32_MAX};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            while (!go.load())
                std::this_thread::yield();
            for (uint32_t i = 0; i < kEach; ++i) {
                const uint32_t n = static_cast<uint32_t>(p) * kEach + i;
                PushNumbered(posted, blocks, n);
                lastPosted.store(n, std::memory_order_release);
            }
        });
    // Whatever the relay saw as posted was posted before its own post.
    std::atomic<bool> done{false};
    std::thread relay([&] {
        uint32_t copies = kProducers * kEach;
        while (!done.load()) {
            const uint32_t seen = lastPosted.load(std::memory_order_acquire);
            if (seen == UINT32_MAX || copies == 2 * kProducers * kEach)
                continue;
            CPayloadBlock* b = blocks[copies++];
            b->event.replyKey = seen;
            b->event.sourceId = 1; // a relayed copy
            posted.Push(b);
        }
    });
    go = true;
    std::vector<int> next(kProducers, 0);
    std::vector<bool> taken(static_cast<size_t>(kProducers) * kEach, false);
    size_t originals = 0;
    while (originals < static_cast<size_t>(kProducers) * kEach) {
        if (q.empty())
            continue;
        const _EventParmsIn e = q.front();
        q.pop_front();
        if (e.sourceId == 1) {
            ASSERT_TRUE(taken[e.replyKey]) << "a relayed post overtook " << e.replyKey;
            continue;
        }
        const int p = static_cast<int>(e.replyKey / kEach);
        ASSERT_EQ(e.replyKey % kEach, static_cast<uint32_t>(next[p]++)) << "producer " << p;
        taken[e.replyKey] = true;
        ++originals;
    }
    for (auto& t : threads)
        t.join();
    done = true;
    relay.join();
}

// A consumer that drains, says it will sleep and then waits on a semaphore
// only a post may give; the wait's time limit stands for a lost wake.
TEST(EventQueue, APostWakesAConsumerThatSaidItWillSleep) {
    constexpr int kPosts = 20000;
    CPostedEvents posted;
    CEventQueue q(posted);
    CBlocks blocks(kPosts);
    pt::timedsem wake;
    std::atomic<int> sleeps{0};
    std::thread producer([&] {
        for (int i = 0; i < kPosts; ++i) {
            // Now and then give the consumer time to fall asleep.
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (posted.Push(blocks[static_cast<size_t>(i)]))
                wake.post();
        }
    });
    int received = 0;
    bool lost = false;
    while (received < kPosts && !lost) {
        while (!q.empty()) {
            q.pop_front();
            ++received;
        }
        if (received == kPosts)
            break;
        if (posted.Sleep()) {
            sleeps.fetch_add(1);
            lost = !wake.wait(5000);
        }
        posted.Awake();
    }
    producer.join();
    EXPECT_FALSE(lost) << "the consumer slept with " << kPosts - received << " posts queued";
    EXPECT_EQ(received, kPosts);
    EXPECT_GT(sleeps.load(), 100) << "the consumer hardly slept: the case was not exercised";
}

} // namespace
