// The scheduler thread driven by a fake clock and memory probe: clock-jump
// reports, the start-up alarm, the probe once per second and the threshold.
// The 100 ms passes are real; the test waits for them by counting clock reads.
#include "hktest.h"
#include "testsupport.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace hktest;
using namespace std::chrono_literals;

namespace {

constexpr long T = 1700000000;
constexpr unsigned long kThreshold = 0x0BE00000;

class SchedulerTest : public testing::Test {
protected:
    void StartWith(const std::string* settings) {
        if (settings)
            vdztest::WriteFile(m_Dir / "core.xml", *settings);
        m_Core->SetOsServices(&m_Os);
        ASSERT_EQ(m_Core->InitScheduler(), 1);
        ASSERT_NE(m_Core->m_pScheduler, nullptr);
        Passes(2);
    }
    // Waits until the scheduler has run n more passes; the pass that read
    // a value set before the call has then finished.
    void Passes(int n) {
        const int start = m_Os.m_ClockReads.load();
        ASSERT_TRUE(vdztest::WaitUntil([&] { return m_Os.m_ClockReads.load() >= start + n; }, 30s));
    }
    // Sets the clock and waits until the scheduler has seen it.
    std::vector<Posted> At(long now) {
        m_Os.m_Now = now;
        Passes(2);
        return TakePosted(*m_Core);
    }

    vdztest::TempDir m_Dir;
    vdztest::ScopedCwd m_Cwd{m_Dir.path()};
    CFakeOs m_Os;
    QuietCore m_Core{m_Dir.path()};
};

std::vector<Posted> Logs(std::initializer_list<std::string> texts) {
    std::vector<Posted> posted;
    for (const auto& t : texts)
        posted.push_back(LogLine(t));
    return posted;
}

std::string Changed(int seconds) {
    return "system time changed by " + std::to_string(seconds) + " seconds";
}

} // namespace

TEST_F(SchedulerTest, ReportsClockJumpsWithTheirSignedSeconds) {
    const std::string disabled = SavedSettings(0);
    m_Os.m_Now = T;
    m_Os.m_Resident = 0xFFFFFFFF;
    StartWith(&disabled);
    EXPECT_EQ(TakePosted(*m_Core), std::vector<Posted>{Settings(0)});

    EXPECT_EQ(At(T + 3600), Logs({Changed(3600)}));
    EXPECT_EQ(At(T), Logs({Changed(-3600)}));
    EXPECT_EQ(At(T + 1), Logs({}));
    EXPECT_EQ(At(T + 2), Logs({}));
    EXPECT_EQ(At(T + 4), Logs({Changed(2)}));
    EXPECT_EQ(At(T + 3), Logs({}));
    EXPECT_EQ(At(T + 1), Logs({Changed(-2)}));
    EXPECT_EQ(At(T + 1 + 86400 * 365), Logs({Changed(86400 * 365)}));

    // Disabled: no start-up alarm, no probe, never throttling.
    EXPECT_EQ(m_Os.m_Probes.load(), 0);
    EXPECT_FALSE(m_Core->m_bThrottling.load());
}

TEST_F(SchedulerTest, EnabledProbesOncePerSecondAndThrottlesAboveTheThreshold) {
    const std::string kLow = "available system memory is low, throttling video";
    const std::string kOk = "available system memory ok, not throttling video";
    m_Os.m_Now = T;
    m_Os.m_Resident = kThreshold; // equal: not low
    StartWith(nullptr);           // no core.xml: enabled
    EXPECT_EQ(vdztest::ReadFile(m_Dir / "core.xml"), SavedSettings(1));
    EXPECT_EQ(TakePosted(*m_Core), (std::vector<Posted>{Settings(1), MemoryAlarm(0, T)}));
    EXPECT_EQ(m_Os.m_Probes.load(), 1);
    EXPECT_FALSE(m_Core->m_bThrottling.load());

    // The same second: no further probe, however many passes.
    Passes(5);
    EXPECT_EQ(m_Os.m_Probes.load(), 1);

    // One page more is low.
    m_Os.m_Resident = kThreshold + 4096;
    EXPECT_EQ(At(T + 1), (std::vector<Posted>{LogLine(kLow), MemoryAlarm(1, T + 1)}));
    EXPECT_EQ(m_Os.m_Probes.load(), 2);
    EXPECT_TRUE(m_Core->m_bThrottling.load());

    // Unreadable memory figure reads as 0: the flag clears at once.
    m_Os.m_Resident = 0;
    EXPECT_EQ(At(T + 2), std::vector<Posted>{});
    EXPECT_EQ(m_Os.m_Probes.load(), 3);
    EXPECT_FALSE(m_Core->m_bThrottling.load());

    // A jump to a minute after the low reading: reported, and so is recovery.
    EXPECT_EQ(At(T + 61),
              (std::vector<Posted>{LogLine(Changed(59)), LogLine(kOk), MemoryAlarm(0, T + 1)}));
    EXPECT_EQ(m_Os.m_Probes.load(), 4);

    // Back by an hour: reported, and probed once for the new second.
    EXPECT_EQ(At(T + 61 - 3600), Logs({Changed(-3600)}));
    EXPECT_EQ(m_Os.m_Probes.load(), 5);
    EXPECT_FALSE(m_Core->m_bThrottling.load());
}

TEST_F(SchedulerTest, StartUpWithMemoryAlreadyLow) {
    const std::string enabled = SavedSettings(1);
    m_Os.m_Now = T;
    m_Os.m_Resident = kThreshold + 1;
    StartWith(&enabled);
    // The start-up status goes out before the first probe.
    EXPECT_EQ(TakePosted(*m_Core),
              (std::vector<Posted>{Settings(1), MemoryAlarm(0, T),
                                   LogLine("available system memory is low, throttling video"),
                                   MemoryAlarm(1, T)}));
    EXPECT_TRUE(m_Core->m_bThrottling.load());
}

TEST_F(SchedulerTest, CleanupEndsTheThreadAndForgetsIt) {
    StartWith(nullptr);
    EXPECT_EQ(m_Core->CleanupScheduler(), 1);
    EXPECT_EQ(m_Core->m_pScheduler, nullptr);
    const int reads = m_Os.m_ClockReads.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_Os.m_ClockReads.load(), reads);
    // Again, and on a core that never had one: nothing to do.
    EXPECT_EQ(m_Core->CleanupScheduler(), 1);
}
