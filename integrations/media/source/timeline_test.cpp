// The time line against hostile stamps and a clock that steps: each case a
// run of packets, 40 ms apart on the monotonic clock, with the camera's
// stamps and the wall clock's steps as given.
#include "timeline.h"

#include <gtest/gtest.h>

#include <vector>

using ox::media::CTimeLine;

namespace {

constexpr int64_t kNo = CTimeLine::kNoStamp;
constexpr auto kLive = CTimeLine::Input::Live;
constexpr auto kPaced = CTimeLine::Input::Paced;
constexpr auto kFast = CTimeLine::Input::Fast;
constexpr int64_t kFrame = 40000;
constexpr int64_t kTolerance = 3000000;
constexpr int64_t kBoot = 1000000000;       // monotonic clock at the start
constexpr int64_t kWall = 1800000000000000; // wall clock at the start
constexpr int64_t kDay = 86400 * INT64_C(1000000);

struct Step {
    int64_t dtsUs;      // the camera's stamp
    int64_t wallStepUs; // the wall clock steps by this before the packet
    int64_t pauseUs;    // extra time before the packet arrives
    bool discontinuity; // expected
    int64_t wallUs;     // expected, relative to the run's wall clock now
};

struct Case {
    const char* name;
    CTimeLine::Input input;
    std::vector<Step> steps;
};

// wallUs is checked against the clock as it reads at the packet: 0 means
// dated by its arrival.
const Case kCases[] = {
    {"steady stamps follow the camera",
     kLive,
     {{0, 0, 0, true, 0}, {kFrame, 0, 0, false, 0}, {2 * kFrame, 0, 0, false, 0}}},
    {"first key frame without a stamp takes its arrival",
     kLive,
     {{kNo, 0, 0, true, 0}, {5 * kFrame, 0, 0, false, 0}, {6 * kFrame, 0, 0, false, 0}}},
    {"stamps restart near zero (a second viewer joined)",
     kLive,
     {{90 * kFrame, 0, 0, true, 0},
      {91 * kFrame, 0, 0, false, 0},
      {kFrame / 2, 0, 0, true, 0},
      {kFrame / 2 + kFrame, 0, 0, false, 0}}},
    {"a stamp standing still",
     kLive,
     {{0, 0, 0, true, 0}, {kFrame, 0, 0, false, 0}, {kFrame, 0, 0, true, 0}}},
    {"a jump of days forward",
     kLive,
     {{0, 0, 0, true, 0},
      {kFrame, 0, 0, false, 0},
      {3 * kDay, 0, 0, true, 0},
      {3 * kDay + kFrame, 0, 0, false, 0}}},
    {"a jump of centuries, to the end of the range",
     kLive,
     {{0, 0, 0, true, 0}, {INT64_MAX - 5, 0, 0, true, 0}, {kFrame, 0, 0, true, 0}}},
    {"a paced file: a jump within the tolerance is followed",
     kPaced,
     {{0, 0, 0, true, 0}, {kFrame, 0, 0, false, 0}, {2 * kFrame + 1000000, 0, 0, false, 1000000}}},
    {"the clock steps back by hours",
     kLive,
     {{0, 0, 0, true, 0},
      {kFrame, 0, 0, false, 0},
      {2 * kFrame, -5 * 3600 * INT64_C(1000000), 0, true, 0},
      {3 * kFrame, 0, 0, false, 0}}},
    {"the clock steps forward by hours",
     kLive,
     {{0, 0, 0, true, 0},
      {kFrame, 7 * 3600 * INT64_C(1000000), 0, true, 0},
      {2 * kFrame, 0, 0, false, 0}}},
    {"packets without stamps in a stamped run keep the order",
     kLive,
     {{0, 0, 0, true, 0}, {kNo, 0, 0, false, 0}, {2 * kFrame, 0, 0, false, 0}}},
    {"a stall of the network: late stamps past the tolerance",
     kLive,
     {{0, 0, 0, true, 0}, {kFrame, 0, 5000000, true, 0}, {2 * kFrame, 0, 0, false, 0}}},
    {"a file read fast follows its own stamps",
     kFast,
     {{0, 0, 0, true, 0},
      {kFrame * 10, 0, 0, false, kFrame * 9},
      {kFrame * 20, 0, 0, false, kFrame * 18}}},
    {"packets read ahead come early: each dated when it came, in order",
     kLive,
     {{0, 0, 0, true, 0},
      {kFrame, 0, -kFrame, false, 0},
      {2 * kFrame, 0, -kFrame, false, 0},
      {3 * kFrame, 0, 0, false, 0},
      {4 * kFrame, 0, 0, false, 0}}},
    {"a live jump within the tolerance, late: followed",
     kLive,
     {{0, 0, 0, true, 0}, {kFrame, 0, 0, false, 0}, {2 * kFrame, 0, 2000000, false, -2000000}}},
    {"stamps ahead of the clock, then back: the next generation does not go back",
     kPaced,
     {{0, 0, 0, true, 0}, {kFrame + 2000000, 0, 0, false, 2000000}, {kFrame, 0, 0, true, 1960000}}},
    {"a file read fast: a jump between two packets",
     kFast,
     {{0, 0, 0, true, 0}, {kFrame, 0, 0, false, 0}, {kDay, 0, 0, true, 0}}},
};

TEST(TimeLine, DatesEveryPacketByTheClockAndBreaksWhereTheStampsLie) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CTimeLine line(kTolerance, c.input);
        int64_t mono = kBoot, wall = kWall, lastWall = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            wall += s.wallStepUs;
            mono += s.pauseUs;
            wall += s.pauseUs;
            CTimeLine::Place p = line.Next(s.dtsUs, mono, wall);
            EXPECT_EQ(p.discontinuity, s.discontinuity);
            EXPECT_EQ(p.arrival, s.dtsUs == kNo);
            // Never far from the clock, never before the last one of the
            // same generation.
            EXPECT_EQ(p.wallUs - wall, s.wallUs);
            if (!p.discontinuity) {
                EXPECT_GE(p.wallUs, lastWall);
            }
            EXPECT_EQ(p.dueMonoUs - mono, s.wallUs);
            lastWall = p.wallUs;
            mono += kFrame;
            wall += kFrame;
        }
    }
}

TEST(TimeLine, AReopenStartsAnew) {
    CTimeLine line(kTolerance, kLive);
    EXPECT_TRUE(line.Next(100, kBoot, kWall).discontinuity);
    EXPECT_FALSE(line.Next(100 + kFrame, kBoot + kFrame, kWall + kFrame).discontinuity);
    line.Reset();
    EXPECT_TRUE(line.Next(200 + kFrame, kBoot + 2 * kFrame, kWall + 2 * kFrame).discontinuity);
}

} // namespace
