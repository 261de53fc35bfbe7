// The gate to the core: who is let in while it is open, and that callers
// which keep trying after it closed are never counted inside, so they cannot
// hold up a closer.
#include "bus/coregate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The gate never looks at the core it holds.
CEventBus* FakeCore(int& object) { return reinterpret_cast<CEventBus*>(&object); }

TEST(CoreGate, LetsInTheOpenCoreOfTheCallersGenerationOnly) {
    int object = 0;
    CEventBus* core = FakeCore(object);
    const uint64_t generation = ox::OpenCoreGate(core);
    {
        ox::CCoreCall any, mine(generation), other(generation + 1);
        EXPECT_EQ(any.core(), core);
        EXPECT_EQ(mine.core(), core);
        EXPECT_EQ(other.core(), nullptr);
        EXPECT_EQ(ox::CallsInside(), 2);
    }
    EXPECT_EQ(ox::CallsInside(), 0);
    ox::CloseCoreGate(core);
    ox::CCoreCall late(generation);
    EXPECT_EQ(late.core(), nullptr);
    EXPECT_EQ(ox::CallsInside(), 0);
}

// Threads of an abandoned plugin that post in a loop after the close: not
// one of their attempts is ever seen counted in.
TEST(CoreGate, CallersTurnedAwayAreNeverCountedIn) {
    int object = 0;
    CEventBus* core = FakeCore(object);
    const uint64_t generation = ox::OpenCoreGate(core);
    ox::CloseCoreGate(core);
    std::atomic<bool> done{false};
    std::atomic<long> attempts{0}, admitted{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            while (!done.load(std::memory_order_relaxed)) {
                ox::CCoreCall call(i % 2 == 0 ? 0 : generation);
                admitted += call.core() != nullptr;
                ++attempts;
            }
        });
    long seenInside = 0;
    for (int look = 0; look < 200000 || attempts.load() < 100000; ++look)
        seenInside += ox::CallsInside() != 0;
    done = true;
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(admitted.load(), 0);
    EXPECT_EQ(seenInside, 0) << "of " << attempts.load() << " attempts";
}

} // namespace
