// The payload watch itself: what it calls a second free must be one, or the
// bus and reliability tests fail on the allocator's reuse of an address.
#include "payloadwatch.h"

#include "bus/payloadpool.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>

extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* p);

namespace {

using vdztest::Watch;
using vdztest::Watched;

constexpr size_t kLength = 3000;

TEST(PayloadWatch, AnAddressReusedBehindTheWatchIsNotADoubleFree) {
    Watch({{kLength, 1}});
    void* copy = std::malloc(kLength);
    ASSERT_NE(copy, nullptr);
    std::free(copy);
    // A shared library's malloc is not wrapped, and glibc hands the same
    // chunk straight back; header code compiled into the core then frees it
    // through the wrapper, as a wx conversion buffer is freed.
    void* unseen = __real_malloc(kLength);
    if (unseen != copy) {
        // The sanitizers' allocators hold freed chunks back for a while.
        __real_free(unseen);
        vdztest::Unwatch();
        GTEST_SKIP() << "this allocator does not hand a freed chunk straight back";
    }
    std::free(unseen);
    const vdztest::WatchCounts counts = Watched(0);
    EXPECT_EQ(counts.allocs, 1);
    EXPECT_EQ(counts.frees, 1);
    EXPECT_EQ(counts.doubleFrees, 0);
    // The free was passed on: the chunk is free again.
    void* again = __real_malloc(kLength);
    EXPECT_EQ(again, copy);
    __real_free(again);
    vdztest::Unwatch();
}

TEST(PayloadWatch, APoolCopyGivenBackTwiceIsCountedAndKeptOut) {
    CPayloadPool pool;
    Watch({{kLength, 1}});
    static const char source[kLength] = {};
    CPayloadBlock* block = pool.Take(kLength, source);
    ASSERT_NE(block, nullptr);
    pool.Give(block);
    pool.Give(block);
    EXPECT_EQ(Watched(0).doubleFrees, 1);
    // The block went back once: the next two takes get two blocks.
    CPayloadBlock* first = pool.Take(kLength, source);
    CPayloadBlock* second = pool.Take(kLength, source);
    EXPECT_NE(first, second);
    pool.Give(first);
    pool.Give(second);
    EXPECT_EQ(Watched(0).doubleFrees, 1);
    vdztest::Unwatch();
}

} // namespace
