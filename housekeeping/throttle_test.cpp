// Throttling over sequences of probe verdicts: the flag after each reading,
// the episode reports and the memory status documents.
#include "hktest.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace hktest;

namespace {

// A base time that fits 32 bits, as Throttle cuts its time to int32_t, and is far from 0, which in
// m_LastLowMemory means that no episode is open.
constexpr long T = 1700000000;
const std::string kLow = "available system memory is low, throttling video";
const std::string kOk = "available system memory ok, not throttling video";

// One call of Throttle and the whole state expected after it. An empty posted list demands that
// nothing was sent.
struct Reading {
    bool low;
    long time;
    bool flag;                  // m_bThrottling afterwards
    int32_t lastLow;            // m_LastLowMemory afterwards
    std::vector<Posted> posted; // what this reading posted, in order
};

// The readings of a case run in order on one core, so each starts from the state the previous one
// left.
struct ThrottleCase {
    const char* name;
    std::vector<Reading> readings;
};

// In the first case the low reading at T + 1 opens the episode. T + 60 is only 59 seconds later
// and stays silent; T + 61 makes 60 and reports the end. That closing alarm carries T + 1, the
// last low time, not the current one. A further low reading moves the start of the wait without a
// new report.
const ThrottleCase kCases[] = {
    {"one_low_reading_between_normal_ones",
     {{false, T, false, 0, {}},
      {true, T + 1, true, T + 1, {LogLine(kLow), MemoryAlarm(1, T + 1)}},
      {false, T + 2, false, T + 1, {}},
      {false, T + 60, false, T + 1, {}},
      {false, T + 61, false, 0, {LogLine(kOk), MemoryAlarm(0, T + 1)}},
      {false, T + 200, false, 0, {}}}},
    {"alternating_every_few_seconds",
     {{true, T, true, T, {LogLine(kLow), MemoryAlarm(1, T)}},
      {false, T + 3, false, T, {}},
      {true, T + 6, true, T + 6, {}},
      {false, T + 9, false, T + 6, {}},
      {true, T + 12, true, T + 12, {}},
      {false, T + 71, false, T + 12, {}},
      {false, T + 72, false, 0, {LogLine(kOk), MemoryAlarm(0, T + 12)}}}},
    {"recovery_at_60_seconds_not_59",
     {{true, T, true, T, {LogLine(kLow), MemoryAlarm(1, T)}},
      {false, T + 59, false, T, {}},
      {false, T + 60, false, 0, {LogLine(kOk), MemoryAlarm(0, T)}},
      // The next low reading starts a new episode.
      {true, T + 61, true, T + 61, {LogLine(kLow), MemoryAlarm(1, T + 61)}}}},
    {"low_readings_in_a_row_report_once",
     {{true, T, true, T, {LogLine(kLow), MemoryAlarm(1, T)}},
      {true, T + 1, true, T + 1, {}},
      {true, T + 2, true, T + 2, {}},
      {false, T + 61, false, T + 2, {}},
      {false, T + 62, false, 0, {LogLine(kOk), MemoryAlarm(0, T + 2)}}}},
    {"clock_set_back_during_an_episode",
     {{true, T, true, T, {LogLine(kLow), MemoryAlarm(1, T)}},
      {false, T - 3600, false, T, {}},
      {false, T - 1, false, T, {}},
      {false, T + 59, false, T, {}},
      {false, T + 60, false, 0, {LogLine(kOk), MemoryAlarm(0, T)}}}},
    {"low_reading_after_the_clock_went_back",
     {{true, T, true, T, {LogLine(kLow), MemoryAlarm(1, T)}},
      {true, T - 100, true, T - 100, {}},
      {false, T - 41, false, T - 100, {}},
      {false, T - 40, false, 0, {LogLine(kOk), MemoryAlarm(0, T - 100)}}}},
    {"normal_readings_only", {{false, T, false, 0, {}}, {false, T + 100, false, 0, {}}}},
};

void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

class ThrottleTable : public testing::TestWithParam<ThrottleCase> {};

} // namespace

TEST_P(ThrottleTable, FlagAndReportsFollowTheReadings) {
    vdztest::TempDir dir;
    QuietCore core(dir.path());
    int step = 0;
    for (const Reading& r : GetParam().readings) {
        // Names the reading in failure messages by its number and its distance from T, since all
        // readings share the same checks.
        SCOPED_TRACE("reading " + std::to_string(step++) + (r.low ? " low" : " normal") + " at T" +
                     std::to_string(r.time - T));
        core->Throttle(r.low, r.time);
        EXPECT_EQ(core->m_bThrottling.load(), r.flag);
        EXPECT_EQ(core->m_LastLowMemory, r.lastLow);
        // Taken after every reading, so a report that comes one step early or late fails at that
        // step.
        EXPECT_EQ(TakePosted(*core), r.posted);
    }
}

INSTANTIATE_TEST_SUITE_P(Throttle, ThrottleTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ThrottleCase>& info) {
                             return std::string(info.param.name);
                         });

// Alarm itself changes neither the flag nor the episode: the flag is set by hand between the
// calls, and each document shows its value at the time of the call. The -5 shows that the time is
// written signed.
TEST(Alarm, CarriesTheFlagAndTheGivenTime) {
    vdztest::TempDir dir;
    QuietCore core(dir.path());
    core->Alarm(T);
    core->m_bThrottling = true;
    core->Alarm(-5);
    EXPECT_EQ(TakePosted(*core), (std::vector<Posted>{MemoryAlarm(0, T), MemoryAlarm(1, -5)}));
}
