// CPayloadPool alone, on an allocator the test watches: the size classes,
// where a payload is placed and how its block is aligned, reuse, trims,
// idle bytes and an allocator that refuses.
#include "bus/payloadpool.h"
#include "os/os.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// malloc with each block shifted by m_Skew bytes, so the pool's alignment
// is its own doing; records what was asked for and refuses beyond a limit.
class CWatchedAllocator : public COsServices {
public:
    void* Allocate(size_t size) override {
        if (size > m_Limit)
            return nullptr;
        char* raw = static_cast<char*>(std::malloc(size + 64));
        if (raw == nullptr)
            return nullptr;
        char* given = raw + m_Skew;
        m_Live[given] = {raw, size};
        m_Sizes.push_back(size);
        return given;
    }
    void Free(void* block) override {
        if (block == nullptr)
            return;
        auto it = m_Live.find(block);
        ASSERT_NE(it, m_Live.end()) << "freed what was not allocated";
        std::free(it->second.raw);
        m_Live.erase(it);
        ++m_Frees;
    }
    // The allocation a pointer falls in; null when none.
    std::pair<char*, size_t> Holding(const void* p) const {
        for (const auto& [given, a] : m_Live) {
            const char* g = static_cast<const char*>(given);
            if (p >= g && static_cast<const char*>(p) < g + a.size)
                return {static_cast<char*>(given), a.size};
        }
        return {nullptr, 0};
    }

    struct CAllocation {
        char* raw;
        size_t size;
    };
    std::map<void*, CAllocation> m_Live;
    std::vector<size_t> m_Sizes;
    int m_Frees = 0;
    size_t m_Skew = 8;
    size_t m_Limit = SIZE_MAX;
};

constexpr uint32_t kPlacement = 63; // room the pool adds for placement

// Capacities by class: 256 B, 384 B, 512 B, 768 B ... 1.5 MiB.
size_t Capacity(uint32_t sizeClass) {
    return (sizeClass % 2 ? size_t{384} : size_t{256}) << (sizeClass / 2);
}

TEST(PayloadPool, EachLengthTakesTheSmallestClassThatHoldsItAndItsPlacement) {
    struct Case {
        uint32_t length;
        uint32_t sizeClass;
    };
    const Case cases[] = {
        {0, 0},
        {1, 0},
        {256 - kPlacement, 0},
        {257 - kPlacement, 1},
        {384 - kPlacement, 1},
        {385 - kPlacement, 2},
        {4096 - kPlacement, 8},
        {4097 - kPlacement, 9},
        {1000000, 24},
        {(3u << 19) - kPlacement, 25}, // 1.5 MiB: the largest class
        {(3u << 19) - kPlacement + 1, CPayloadPool::kDirect},
        {8u << 20, CPayloadPool::kDirect},
    };
    // What a block asks beyond its capacity (header, alignment), the same
    // for every class; a direct one asks for its length instead.
    size_t overhead = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CWatchedAllocator os;
        CPayloadPool pool(&os);
        std::vector<char> source(c.length);
        CPayloadBlock* block = pool.Take(c.length, source.data());
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->sizeClass, c.sizeClass);
        ASSERT_EQ(os.m_Sizes.size(), 1u);
        const size_t room = c.sizeClass == CPayloadPool::kDirect ? size_t{c.length} + kPlacement
                                                                 : Capacity(c.sizeClass);
        ASSERT_GT(os.m_Sizes[0], room);
        if (overhead == 0)
            overhead = os.m_Sizes[0] - room;
        EXPECT_EQ(os.m_Sizes[0] - room, overhead);
        pool.Give(block);
    }
}

TEST(PayloadPool, APayloadSitsAtItsSourcesOffsetWithinALineInsideItsBlock) {
    struct Case {
        uint32_t length;
        size_t sourceOffset; // within a 64-byte line
        size_t skew;         // of the allocator's blocks
    };
    const Case cases[] = {
        {1, 0, 8},     {1, 63, 8},     {100, 17, 0},   {193, 63, 16},     {194, 1, 24},
        {4033, 32, 8}, {4034, 63, 40}, {70000, 5, 56}, {1u << 21, 63, 8}, // direct
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.length << " at +" << c.sourceOffset << " skew " << c.skew);
        CWatchedAllocator os;
        os.m_Skew = c.skew;
        CPayloadPool pool(&os);
        std::vector<char> buffer(c.length + 128);
        const uintptr_t line = (reinterpret_cast<uintptr_t>(buffer.data()) + 63) & ~uintptr_t{63};
        const char* source = reinterpret_cast<const char*>(line + c.sourceOffset);
        CPayloadBlock* block = pool.Take(c.length, source);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << "the block's own line";
        char* payload = CPayloadPool::Payload(block);
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(payload) % 64, c.sourceOffset);
        EXPECT_GE(payload, reinterpret_cast<char*>(block + 1)) << "clear of the header";
        EXPECT_EQ(CPayloadPool::BlockOf(payload), block);
        const auto [memory, size] = os.Holding(block);
        ASSERT_NE(memory, nullptr);
        EXPECT_LE(payload + c.length, memory + size) << "the payload fits its allocation";
        pool.Give(block);
    }
}

TEST(PayloadPool, ABlockWithoutPayloadHasNone) {
    CWatchedAllocator os;
    CPayloadPool pool(&os);
    CPayloadBlock* block = pool.Take(0, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(CPayloadPool::Payload(block), nullptr);
    pool.Give(block);
    pool.Give(nullptr);
}

// A given-back block is taken again by its class, without a new allocation;
// a direct one is freed at once. Idle bytes count the blocks held, a trim
// frees those idle since the trim before, and the pool frees the rest.
TEST(PayloadPool, GivenBlocksAreReusedCountedAndTrimmedAfterAFullRound) {
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths; // taken, then all given back
        int trims;
        bool takeAgain;   // the first length once more, after the trims
        size_t newBlocks; // allocations of the whole case
        int frees;        // before the pool goes
        bool idleAtEnd;
    };
    const Case cases[] = {
        {"one class, no trim", {100, 100, 100}, 0, true, 3, 0, true},
        {"one trim keeps what was given since", {100, 5000}, 1, true, 2, 0, true},
        {"two trims free them", {100, 5000}, 2, false, 2, 2, false},
        {"a block taken back after one trim is not freed by the next", {100}, 2, true, 1, 0, true},
        {"a direct block is freed when given", {1u << 21}, 0, false, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWatchedAllocator os;
        size_t expectedIdle = 0;
        {
            CPayloadPool pool(&os);
            std::vector<char> source(1u << 21);
            std::vector<CPayloadBlock*> taken;
            for (uint32_t length : c.lengths)
                taken.push_back(pool.Take(length, source.data()));
            for (size_t i = 0; i < taken.size(); ++i) {
                ASSERT_NE(taken[i], nullptr);
                if (taken[i]->sizeClass != CPayloadPool::kDirect)
                    expectedIdle += os.Holding(taken[i]).second;
            }
            EXPECT_EQ(pool.IdleBytes(), 0u);
            for (CPayloadBlock* block : taken)
                pool.Give(block);
            // Idle bytes count what a block holds for its class, without
            // the room its alignment took.
            const size_t idle = pool.IdleBytes();
            EXPECT_LE(idle, expectedIdle);
            EXPECT_GE(idle + 63 * taken.size(), expectedIdle);
            CPayloadBlock* again = nullptr;
            if (c.trims == 2 && c.takeAgain) {
                pool.Trim();
                again = pool.Take(c.lengths[0], source.data());
                pool.Trim();
            } else {
                for (int i = 0; i < c.trims; ++i)
                    pool.Trim();
                if (c.takeAgain)
                    again = pool.Take(c.lengths[0], source.data());
            }
            if (c.takeAgain) {
                ASSERT_NE(again, nullptr);
                EXPECT_EQ(again, taken[0]) << "the block given back last of its class";
                pool.Give(again);
            }
            EXPECT_EQ(os.m_Sizes.size(), c.newBlocks);
            EXPECT_EQ(os.m_Frees, c.frees);
            EXPECT_EQ(pool.IdleBytes() != 0, c.idleAtEnd);
        }
        EXPECT_TRUE(os.m_Live.empty()) << "the pool frees its idle blocks when it goes";
    }
}

// Refused memory fails the take and leaves nothing behind; a length whose
// block the address space cannot hold is refused before any arithmetic.
TEST(PayloadPool, AnAllocatorThatRefusesFailsTheTakeOnly) {
    struct Case {
        uint32_t length;
        size_t limit;
        bool taken;
    };
    const Case cases[] = {
        {100, 0, false},
        {100, 4096, true},
        {5000, 4096, false},
        {1u << 21, 1u << 20, false},
        {UINT32_MAX, 1u << 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CWatchedAllocator os;
        os.m_Limit = c.limit;
        CPayloadPool pool(&os);
        static const char source[256] = {};
        CPayloadBlock* block = pool.Take(c.length, source);
        EXPECT_EQ(block != nullptr, c.taken);
        // Where size_t is 32 bits, no block can hold it: not even asked for.
        if (sizeof(size_t) == 4 && c.length == UINT32_MAX) {
            EXPECT_TRUE(os.m_Sizes.empty());
        }
        pool.Give(block);
        EXPECT_EQ(os.m_Live.size(), c.taken ? 1u : 0u);
        EXPECT_EQ(os.m_Frees, 0);
    }
}

// Replaced while no block is out, the pool gives its idle blocks back to
// the allocator they came from.
TEST(PayloadPool, ANewAllocatorTakesOverOnceTheOldOneHasItsBlocksBack) {
    CWatchedAllocator first, second;
    CPayloadPool pool(&first);
    static const char source[256] = {};
    pool.Give(pool.Take(100, source));
    pool.SetOs(&second);
    EXPECT_TRUE(first.m_Live.empty());
    EXPECT_EQ(pool.IdleBytes(), 0u);
    pool.Give(pool.Take(100, source));
    EXPECT_EQ(second.m_Sizes.size(), 1u);
    EXPECT_EQ(first.m_Sizes.size(), 1u);
    pool.SetOs(&first);
    EXPECT_TRUE(second.m_Live.empty());
}

} // namespace
