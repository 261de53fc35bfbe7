// The event queue keeps posting order through wrap-around and growth.
#include "bus/eventqueue.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

_EventParmsIn Record(uint32_t n) {
    _EventParmsIn e{};
    e.replyKey = n;
    return e;
}

TEST(EventQueue, KeepsOrderWhenGrowingWhileWrappedAround) {
    CEventQueue q;
    uint32_t next = 0, expected = 0;
    // Fill part of the first ring, then move the head well past its start.
    for (int i = 0; i < 40; ++i)
        q.push_back(Record(next++));
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(q.front().replyKey, expected++);
        q.pop_front();
    }
    // Wrap around and grow twice with the head in the middle.
    for (int i = 0; i < 300; ++i)
        q.push_back(Record(next++));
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

} // namespace
