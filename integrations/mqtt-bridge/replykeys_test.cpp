// The pending reply keys across the wrap of their 16-bit counter: after any
// number of requests a burst still finds every one of its keys, keys stay
// unique among the pending, and the oldest gives way.
#include "replykeys.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace ox::integ;

TEST(ReplyKeys, ABurstAfterTheWrapKeepsEveryKey) {
    for (size_t before : {size_t(0), size_t(65535), size_t(65536), size_t(65536 + 200),
                          size_t(3 * 65536 + 17)}) {
        CReplyKeys keys(256);
        for (size_t i = 0; i < before; ++i) keys.Add("old");
        std::vector<uint32_t> burst;
        for (int i = 0; i < 50; ++i) burst.push_back(keys.Add("b" + std::to_string(i)).key);
        for (int i = 0; i < 50; ++i) {
            const std::string* tag = keys.Find(burst[size_t(i)]);
            ASSERT_NE(tag, nullptr) << before << " requests before, burst key " << i;
            EXPECT_EQ(*tag, "b" + std::to_string(i));
        }
        EXPECT_EQ(std::set<uint32_t>(burst.begin(), burst.end()).size(), 50u);
        EXPECT_LE(keys.Size(), 256u);
    }
}

TEST(ReplyKeys, TheOldestGivesWayAndKeysStayUnique) {
    CReplyKeys keys(4);
    std::vector<uint32_t> added;
    for (int i = 0; i < 4; ++i) {
        auto a = keys.Add("t" + std::to_string(i));
        EXPECT_FALSE(a.evicted);
        EXPECT_EQ(a.key & 0xFFFF0000u, CReplyKeys::kBase);
        added.push_back(a.key);
    }
    auto fifth = keys.Add("t4");
    ASSERT_TRUE(fifth.evicted);
    EXPECT_EQ(*fifth.evicted, added[0]);
    EXPECT_EQ(keys.Find(added[0]), nullptr);
    EXPECT_EQ(*keys.Find(added[1]), "t1");
    EXPECT_EQ(*keys.Find(fifth.key), "t4");
}

} // namespace
