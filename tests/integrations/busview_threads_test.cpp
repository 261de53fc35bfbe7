// The bus view and the outbox shared between the dispatcher thread that
// feeds them and the plugin thread that renders or drains them.
#include "busview.h"
#include "outbox.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace ox::integ;

namespace {

TEST(BusViewThreads, FeedingAndRenderingRunTogether) {
    CBusView view(20);
    COutbox box(16);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; i < 5000; ++i) {
            view.OnFrame(uint32_t(1 + i % 3), i % 50 == 0, 1000 + i);
            if (i % 10 == 0)
                view.OnLog(0x80000000u, "line " + std::to_string(i), 1000 + i);
            if (i % 500 == 0) {
                view.OnBroadcast("<?xml ?><Rook Delta=\"0\"><Modules><Module ID=\"-2147483648\" "
                                 "Name=\"Core\" Version=\"1.0.0.0\"></Module></Modules></Rook>");
                view.OnAlarm("<?xml ?><Rook><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"5\" "
                             "/></Rook>");
                box.SetState("d/inventory", std::to_string(i));
            }
            box.Push("d/log", std::to_string(i), 0);
        }
        done = true;
    });
    size_t taken = 0, renders = 0;
    while (!done || renders == 0) {
        view.Tick(5000, 1);
        renders += !ToJson(view.Snapshot()).empty() && !ToMetrics(view.Snapshot()).empty();
        taken += box.Take().size();
    }
    feeder.join();
    taken += box.Take().size();
    EXPECT_EQ(view.Snapshot().logs.size(), 20u);
    EXPECT_EQ(view.Snapshot().streams.size(), 3u);
    // Every event either went out or was counted as dropped.
    EXPECT_GE(taken + box.Dropped(), 5000u);
}

} // namespace
