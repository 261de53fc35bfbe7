// The payload reference counter: holders named per buffer, all of a
// holder's references given back at once, true when nobody is left.
#include "bus/refcounter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Only the addresses matter: the counter compares and stores these pointers and does not read
// through them, so one byte each is enough for two distinct buffers.
char g_B[1], g_C[1];
char* const B = g_B;
char* const C = g_C;
constexpr unsigned long H1 = 0x10000, H2 = 0x20000, H3 = 0x30000, CORE = 0x80000000UL;

// One call on the counter. The two result fields stay false for an Increment and are not looked at
// there.
struct Op {
    bool increment;
    char* buffer;
    unsigned long holder;
    bool result = false;     // Decrement only
    bool hadHolders = false; // Decrement only
};
Op Inc(char* b, unsigned long h) { return {true, b, h}; }
Op Dec(char* b, unsigned long h, bool result, bool hadHolders) {
    return {false, b, h, result, hadHolders};
}

// The steps run in order on one counter, so each expected result depends on the steps before it.
struct Case {
    std::string name;
    std::vector<Op> ops;
    size_t left; // references remaining at the end
};

// In the last case B is held by CORE and H1. H1 leaves and CORE remains, so false; H2 joins; CORE
// leaves and H2 remains, so false again; H2 leaves and the result is true with nothing left.
TEST(ReferenceCounter, Cases) {
    const std::vector<Case> cases = {
        {"one holder twice: one Decrement takes both",
         {Inc(B, H1), Inc(B, H1), Dec(B, H1, true, true), Dec(B, H1, true, false)},
         0},
        {"the same pair twice while another holds: the other is kept",
         {Inc(B, H1), Inc(B, H1), Inc(B, H2), Dec(B, H1, false, true), Dec(B, H2, true, true)},
         0},
        {"two holders leave in turn",
         {Inc(B, H1), Inc(B, H2), Dec(B, H1, false, true), Dec(B, H2, true, true)},
         0},
        {"a holder that holds nothing removes nothing",
         {Inc(B, H1), Dec(B, H3, false, true), Dec(B, H1, true, true)},
         0},
        {"a buffer never recorded is reported free, with no holder before",
         {Dec(B, H1, true, false)},
         0},
        {"null buffers are never recorded",
         {Inc(nullptr, H1), Dec(nullptr, H1, true, false), Dec(nullptr, H2, true, false)},
         0},
        {"buffers are counted apart",
         {Inc(B, H1), Inc(C, H1), Dec(B, H1, true, true), Dec(C, H2, false, true)},
         1},
        {"the core's reference around a plugin's kept one",
         {Inc(B, CORE), Inc(B, H1), Dec(B, H1, false, true), Inc(B, H2), Dec(B, CORE, false, true),
          Dec(B, H2, true, true)},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh counter per case, so references left behind, as in "buffers are counted apart",
        // don't reach the next one.
        CReferenceCounter counter;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            const Op& op = c.ops[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (op.increment) {
                counter.Increment(op.buffer, op.holder);
                continue;
            }
            // Starts as the opposite of what is expected, so a Decrement that never writes through
            // the pointer fails the check below.
            bool hadHolders = !op.hadHolders;
            EXPECT_EQ(counter.Decrement(op.buffer, op.holder, &hadHolders), op.result);
            EXPECT_EQ(hadHolders, op.hadHolders);
        }
        EXPECT_EQ(counter.Size(), c.left);
    }
}

// A whole delivery's references in one step each way: the keepers stay,
// a holder that let go early is simply absent, other buffers are untouched.
TEST(ReferenceCounter, WholeDeliveriesInOneStepEachWay) {
    char a[1], b[1];
    CReferenceCounter counter;
    // An entry of another buffer, there to show that the steps on a leave it alone. It is the
    // fifth reference counted below.
    counter.Increment(b, 7);
    const unsigned long taken[] = {0x80000000u, 1, 2, 3};
    counter.IncrementAll(a, taken, 4);
    EXPECT_EQ(counter.Size(), 5u);
    const unsigned long everyone[] = {0x80000000u, 1, 2, 3};
    // This counter covers the short path: its entries match everyone in number and order, so the
    // whole run is erased without a search per entry.
    CReferenceCounter plain;
    plain.IncrementAll(a, taken, 4);
    EXPECT_TRUE(plain.DecrementAll(a, everyone, 4)) << "nobody kept";
    EXPECT_EQ(plain.Size(), 0u);
    // Holder 1 let go during its call; 2 keeps.
    EXPECT_FALSE(counter.Decrement(a, 1));
    const unsigned long givenBack[] = {0x80000000u, 1, 3};
    // After holder 1 left, a's entries are 0x80000000, 2, 3. That is three, as many as are given
    // back, but the second differs, so the entries are filtered by name. 2 stays and the result is
    // false.
    EXPECT_FALSE(counter.DecrementAll(a, givenBack, 3));
    EXPECT_EQ(counter.Size(), 2u) << "the keeper's and b's";
    EXPECT_TRUE(counter.Decrement(a, 2));
    // Holder 8 has nothing on b, so nothing is removed, and 7 still being there makes the result
    // false.
    EXPECT_FALSE(counter.Decrement(b, 8));
    EXPECT_TRUE(counter.DecrementAll(nullptr, everyone, 4));
    counter.IncrementAll(nullptr, taken, 4);
    EXPECT_EQ(counter.Size(), 1u);
}

// Many payloads kept at once while others come and go, their entries reused:
// each buffer answers for its own holders only, in the order taken.
TEST(ReferenceCounter, ManyKeptBuffersStayApartThroughReuse) {
    constexpr size_t kKept = 5000, kFlow = 3000;
    std::vector<char> kept(kKept), flow(kFlow);
    CReferenceCounter counter;
    for (size_t i = 0; i < kKept; ++i)
        counter.Increment(&kept[i], 100 + i % 7);
    const unsigned long delivery[] = {CORE, H1, H2, H3};
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < kFlow; ++i)
            counter.IncrementAll(&flow[i], delivery, 4);
        EXPECT_EQ(counter.Size(), kKept + 4 * kFlow);
        for (size_t i = 0; i < kFlow; ++i) {
            // Every third has H2 keep it and give it back later.
            if (i % 3 == 0) {
                const unsigned long notKept[] = {CORE, H1, H3};
                ASSERT_FALSE(counter.DecrementAll(&flow[i], notKept, 3)) << i;
                ASSERT_TRUE(counter.Decrement(&flow[i], H2)) << i;
            } else {
                ASSERT_TRUE(counter.DecrementAll(&flow[i], delivery, 4)) << i;
            }
        }
        EXPECT_EQ(counter.Size(), kKept);
    }
    bool had = false;
    for (size_t i = 0; i < kKept; ++i) {
        ASSERT_FALSE(counter.Decrement(&kept[i], 99, &had)) << "a holder it never had";
        ASSERT_TRUE(had);
        ASSERT_TRUE(counter.Decrement(&kept[i], 100 + i % 7, &had)) << i;
    }
    EXPECT_EQ(counter.Size(), 0u);
    EXPECT_TRUE(counter.Decrement(&kept[0], 100, &had));
    EXPECT_FALSE(had) << "an entry outlived its last holder";
}

} // namespace
