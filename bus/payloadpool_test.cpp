// CPayloadPool alone, on an allocator the test watches: the size classes,
// where a payload is placed and how its block is aligned, reuse, trims,
// idle bytes and an allocator that refuses.
#include "bus/payloadpool.h"
#include "os/os.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sys/mman.h>
#include <unistd.h>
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
        if (m_bHoldFreed)
            m_Held.push_back(it->second);
        else
            std::free(it->second.raw);
        m_Live.erase(it);
        ++m_Frees;
    }
    void TrimHeap() override { ++m_WholeTrims; }
    ~CWatchedAllocator() override {
        for (const CAllocation& a : m_Held)
            std::free(a.raw);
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
    // Freed blocks are held, as a heap keeps freed memory, until the end.
    bool m_bHoldFreed = false;
    std::vector<CAllocation> m_Held;
    std::vector<size_t> m_Sizes;
    int m_Frees = 0;
    int m_WholeTrims = 0;
    size_t m_Skew = 8;
    size_t m_Limit = SIZE_MAX;
};

constexpr uint32_t kPlacement = 63; // room the pool adds for placement

// Capacities by class, written out: 256 B, 320 B, 384 B, 448 B, 512 B ...
size_t Capacity(uint32_t sizeClass) {
    static const size_t kSteps[4] = {256, 320, 384, 448};
    return kSteps[sizeClass % 4] << (sizeClass / 4);
}

// A payload of a class's capacity fits in it; one byte more takes the next,
// a quarter of an octave larger.
TEST(PayloadPool, EachLengthTakesTheSmallestClassThatHoldsIt) {
    struct Case {
        uint32_t length;
        uint32_t sizeClass;
    };
    const Case cases[] = {
        {0, 0},
        {1, 0},
        {256, 0},
        {257, 1},
        {320, 1},
        {321, 2},
        {448, 3},
        {449, 4},
        {512, 4},
        {513, 5},
        {4096, 16},
        {4097, 17},
        {65536, 32}, // 64 KiB takes 64 KiB
        {65537, 33}, // ... one byte more 80 KiB
        {1000000, 48},
        {3u << 19, 50}, // 1.5 MiB: the largest class
        {(3u << 19) + 1, CPayloadPool::kDirect},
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
        const size_t room =
            (c.sizeClass == CPayloadPool::kDirect ? size_t{c.length} : Capacity(c.sizeClass)) +
            kPlacement;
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
            EXPECT_GE(idle + (kPlacement + 63) * taken.size(), expectedIdle);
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

// The size sum of a block near the top of a 32-bit size: each length up to
// the last that fits gets a sum that holds it; from the next on, none, where
// the unchecked sum wraps to a few bytes.
TEST(PayloadPool, ABlockSizeThatDoesNotFitIsRefusedNeverWrapped) {
    constexpr uint32_t kLast = UINT32_MAX - CPayloadPool::kOverhead; // the largest that fits
    const uint32_t lengths[] = {kLast - 64, kLast - 1,  kLast,           kLast + 1,
                                kLast + 2,  kLast + 63, UINT32_MAX - 63, UINT32_MAX};
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        const uint32_t narrow = CPayloadPool::BackingBytes<uint32_t>(CPayloadPool::kDirect, length);
        if (length <= kLast) {
            EXPECT_EQ(uint64_t{narrow}, uint64_t{length} + CPayloadPool::kOverhead);
        } else {
            EXPECT_EQ(narrow, 0u);
        }
        // 64 bits hold every 32-bit length.
        EXPECT_EQ(CPayloadPool::BackingBytes<uint64_t>(CPayloadPool::kDirect, length),
                  uint64_t{length} + CPayloadPool::kOverhead);
    }
    // A class's sum never depends on the length.
    EXPECT_EQ(CPayloadPool::BackingBytes<uint32_t>(50, UINT32_MAX),
              CPayloadPool::Capacity(50) + CPayloadPool::kOverhead);
}

// Pages of [p, p + bytes) resident now; -1 where the system cannot tell.
long ResidentPages(const char* p, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (to <= from)
        return 0;
    std::vector<unsigned char> in((to - from) / page);
    if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0)
        return -1;
    long n = 0;
    for (unsigned char c : in)
        n += c & 1;
    return n;
}

// A trim gives the pages of a large block it frees back to the system
// itself, so the heap around it need not be trimmed as a whole (which also
// takes the pages that other code freed and is about to reuse); a small
// block's memory is left to the heap.
TEST(PayloadPool, ATrimGivesBackTheWholePagesOfTheLargeBlocksItFrees) {
    struct Case {
        uint32_t length;
        bool dropped;
    };
    const Case cases[] = {{200000, true}, {65536, true}, {100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CWatchedAllocator os;
        os.m_bHoldFreed = true;
        CPayloadPool pool(&os);
        std::vector<char> source(c.length, 'x');
        CPayloadBlock* block = pool.Take(c.length, source.data());
        ASSERT_NE(block, nullptr);
        std::memcpy(CPayloadPool::Payload(block), source.data(), c.length);
        const auto [memory, bytes] = os.Holding(block);
        ASSERT_NE(memory, nullptr);
        const long before = c.dropped ? ResidentPages(memory, bytes) : 0;
        if (before < 0)
            GTEST_SKIP() << "no page residency here";
        pool.Give(block);
        pool.Trim();
        pool.Trim();
        ASSERT_EQ(os.m_Held.size(), 1u) << "freed by the second trim";
        if (c.dropped) {
            EXPECT_GT(before, 0);
            EXPECT_EQ(ResidentPages(memory, bytes), 0);
        } else {
            EXPECT_EQ(std::memcmp(CPayloadPool::Payload(block), source.data(), c.length), 0)
                << "a small block is left as it was";
        }
    }
}

// The whole heap is trimmed after a megabyte of small blocks went, and
// otherwise once a minute of trims (one a second): memory that plugins
// free between live blocks is given back even when the pool frees nothing.
TEST(PayloadPool, TheWholeHeapIsTrimmedAfterAMegabyteOfSmallBlocksOrAMinute) {
    struct Case {
        const char* name;
        uint32_t blocks, length; // taken and given back before the trims
        int trims;
        int wholeTrims;
    };
    const Case cases[] = {
        {"idle for 59 trims", 0, 0, 59, 0},
        {"idle for a minute of trims", 0, 0, 60, 1},
        {"idle for two minutes", 0, 0, 120, 2},
        {"a megabyte of small blocks freed", 512, 2000, 2, 1},
        {"less than a megabyte freed", 100, 2000, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWatchedAllocator os;
        CPayloadPool pool(&os);
        std::vector<char> source(c.length + 1);
        std::vector<CPayloadBlock*> taken;
        for (uint32_t i = 0; i < c.blocks; ++i)
            taken.push_back(pool.Take(c.length, source.data()));
        for (CPayloadBlock* block : taken) {
            ASSERT_NE(block, nullptr);
            pool.Give(block);
        }
        for (int i = 0; i < c.trims; ++i)
            pool.Trim();
        EXPECT_EQ(os.m_WholeTrims, c.wholeTrims);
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
    constexpr uint32_t kLast = UINT32_MAX - CPayloadPool::kOverhead;
    const Case cases[] = {
        {100, 0, false},
        {100, 4096, true},
        {5000, 4096, false},
        {1u << 21, 1u << 20, false},
        {kLast, 1u << 30, false},
        {kLast + 1, 1u << 30, false},
        {UINT32_MAX - 63, 1u << 30, false},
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
        // Where size_t is 32 bits, no block can hold these: not even asked
        // for (unchecked, the allocator was asked for a few bytes).
        if (sizeof(size_t) == 4 && c.length > kLast) {
            EXPECT_TRUE(os.m_Sizes.empty());
        }
        for (size_t asked : os.m_Sizes)
            EXPECT_GT(asked, size_t{c.length});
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
