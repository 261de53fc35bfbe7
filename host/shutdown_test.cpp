// The stop's deadline on a clock the test sets.
#include "host/shutdown.h"
#include "os/os.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

class CSetClock : public COsServices {
public:
    int64_t NowMs() override {
        ++m_Reads;
        return m_Ms;
    }
    int64_t m_Ms = 1000000;
    int m_Reads = 0;
};

TEST(StopDeadline, BeginsAtItsFirstReadingAndIsOverAfterTheBound) {
    struct Reading {
        int64_t advanceMs; // before the reading
        int remainingMs;
    };
    struct Case {
        const char* name;
        int64_t idleMs; // on the clock before the first reading
        std::vector<Reading> readings;
    };
    const Case cases[] = {
        {"the first reading opens the whole wait", 60000, {{0, kStopWaitMs}, {0, kStopWaitMs}}},
        {"counts down", 0, {{0, 5000}, {1, 4999}, {2999, 2000}, {1999, 1}, {1, 0}, {1, 0}}},
        {"a jump past the bound", 0, {{0, 5000}, {100000, 0}}},
        {"a clock set back never lengthens it", 0, {{0, 5000}, {-3000, 5000}, {4000, 4000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSetClock clock;
        CStopDeadline deadline(clock);
        clock.m_Ms += c.idleMs;
        for (const Reading& r : c.readings) {
            clock.m_Ms += r.advanceMs;
            EXPECT_EQ(deadline.RemainingMs(), r.remainingMs);
        }
        EXPECT_EQ(clock.m_Reads, static_cast<int>(c.readings.size())) << "one reading each";
    }
}

TEST(StopDeadline, PassedOnceNothingIsLeft) {
    CSetClock clock;
    CStopDeadline deadline(clock);
    deadline.Begin();
    EXPECT_FALSE(deadline.Passed());
    clock.m_Ms += kStopWaitMs - 1;
    EXPECT_FALSE(deadline.Passed());
    clock.m_Ms += 1;
    EXPECT_TRUE(deadline.Passed());
}

} // namespace
