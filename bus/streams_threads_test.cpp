// Live stream admission from several posting threads at once.
#include "host/dvrcore.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Four threads each use their own source ID: a key frame, then EVT_MAX_LIVE_FRAMES other frames,
// all to be admitted, then one more that must be dropped. Counts mixed between sources would move
// the point of the drop.
TEST(LiveStreamAdmission, SourcesPostingConcurrentlyKeepTheirOwnCounts) {
    dvrcore core(wxFileName("/tmp/vdz-primitives/vuDezova"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> sources;
    for (uint32_t s = 1; s <= 4; ++s) {
        sources.emplace_back([&, s] {
            for (int round = 0; round < 3; ++round) {
                if (core.AdmitLiveFrame(s, 1) != EVR_OK)
                    ++wrong;
                for (unsigned n = 0; n < EVT_MAX_LIVE_FRAMES; ++n)
                    if (core.AdmitLiveFrame(s, 0) != EVR_OK)
                        ++wrong;
                // The next round's key frame must be admitted again after this drop.
                if (core.AdmitLiveFrame(s, 0) != EVR_STREAM_DROPPED)
                    ++wrong;
            }
        });
    }
    // The scheduler flips the flag without the stream mutex.
    std::thread scheduler([&] {
        for (int i = 0; i < 1000; ++i)
            core.m_bThrottling.store(false);
    });
    for (auto& t : sources)
        t.join();
    scheduler.join();
    EXPECT_EQ(wrong.load(), 0);
    CMutexLock lock(core.m_StreamMutex);
    // Each source ended on a drop, which must leave no entry behind.
    EXPECT_TRUE(core.m_Streams.empty());
}

} // namespace
