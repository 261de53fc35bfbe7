// The call watch on a clock the test sets: what the watchdog's looks report
// for calls that return at once, late or never, and the stop's abandonment.
#include "bus/callwatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One step of the dispatcher or of the watchdog.
struct Step {
    // The kind picks which fields count: only kLook uses the time and the expected report, so
    // Enter and Leave keep the defaults.
    enum Kind { kEnter, kLeave, kLook } kind;
    int64_t nowMs = 0; // kLook
    CCallWatch::CSlow::Kind expect = CCallWatch::CSlow::kNothing;
    int64_t elapsedMs = 0;
};

Step Enter() { return {Step::kEnter}; }
Step Leave() { return {Step::kLeave}; }
Step Look(int64_t nowMs, CCallWatch::CSlow::Kind expect = CCallWatch::CSlow::kNothing,
          int64_t elapsedMs = 0) {
    return {Step::kLook, nowMs, expect, elapsedMs};
}

constexpr auto kInside = CCallWatch::CSlow::kInside;
constexpr auto kReturned = CCallWatch::CSlow::kReturned;

// Each case replays its steps on one thread against a threshold of 1000 ms, so the looks fall
// exactly where the times say.
TEST(CallWatch, LooksReportACallThatStaysAtTheThresholdAtEachDoublingAndOnReturn) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the last case the first call is count 1, seen at 0. Leave and Enter move the count to 3
    // with no look between, so the look at 1100 reports the first call's return after 1100 ms and
    // starts timing the second. That one is 999 ms old at 2099 and due at 2100.
    const Case cases[] = {
        {"calls that return between looks are never reported",
         {Look(0), Enter(), Leave(), Look(5000), Enter(), Leave(), Look(20000), Look(40000)}},
        {"no call: nothing however long", {Look(0), Look(100000)}},
        {"a call just short of the threshold",
         {Look(0), Enter(), Look(100), Look(1099), Leave(), Look(5000)}},
        {"at the threshold, at twice and four times it, then its return",
         {Look(0), Enter(), Look(100), Look(1100, kInside, 1000), Look(1500),
          Look(2100, kInside, 2000), Look(3000), Look(4100, kInside, 4000), Leave(),
          Look(4200, kReturned, 4100), Look(9000)}},
        {"timed from the first look that saw it",
         {Look(0), Enter(), Look(500), Look(1499), Look(1500, kInside, 1000)}},
        {"the next call starts afresh",
         {Look(0), Enter(), Look(0), Look(1000, kInside, 1000), Leave(), Enter(),
          Look(1100, kReturned, 1100), Look(2099), Look(2100, kInside, 1000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new watch for every case: the count and what the looks remember must start from zero.
        CCallWatch watch;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(i);
            switch (s.kind) {
            // Index 3 with kWrite packs to 3 << 2 | 3 = 15, which the checks below unpack again.
            case Step::kEnter: watch.Enter(CCallWatch::What(3, CCallWatch::kWrite)); break;
            case Step::kLeave: ASSERT_TRUE(watch.Leave()); break;
            case Step::kLook: {
                const CCallWatch::CSlow slow = watch.Look(s.nowMs, 1000);
                EXPECT_EQ(slow.kind, s.expect);
                // With nothing to report, Look returns a default CSlow whose what is 0, so the
                // word and the time are compared only for a report.
                if (s.expect != CCallWatch::CSlow::kNothing) {
                    EXPECT_EQ(slow.elapsedMs, s.elapsedMs);
                    EXPECT_EQ(CCallWatch::IndexOf(slow.what), 3u);
                    EXPECT_STREQ(CCallWatch::EntryName(slow.what), "Write");
                }
                break;
            }
            }
        }
    }
}

// The count runs 0, 1, 2, 3. Abandon(1) finds 2 and puts the state back to kNone; Abandon(3) finds
// 3 and leaves kAbandoned.
TEST(CallWatch, TheStopAbandonsOnlyTheCallItSaw) {
    CCallWatch watch;
    EXPECT_FALSE(watch.Abandon(watch.Seq())) << "no call";
    watch.Enter(CCallWatch::What(0, CCallWatch::kBroadcast));
    const uint32_t inside = watch.Seq();
    ASSERT_TRUE(watch.Leave());
    EXPECT_FALSE(watch.Abandon(inside)) << "a call that has returned";
    watch.Enter(CCallWatch::What(1, CCallWatch::kForced));
    EXPECT_TRUE(watch.Abandon(watch.Seq()));
    EXPECT_STREQ(CCallWatch::EntryName(watch.WhatNow()), "IOCTL code 3");
    // The state is already kAbandoned, so Withdrawn returns false at once instead of yielding for
    // an answer.
    EXPECT_FALSE(watch.Leave()) << "the abandoned dispatcher touches nothing more";
}

} // namespace
