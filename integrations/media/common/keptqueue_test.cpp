// CKeptQueue with a stand-in for the core: every event pushed is handled
// once, in order, and its payload given back once, whether the thread wakes
// per event or gathers them; a batch that fills half the room is taken at
// once; a stop takes what is left.
#include "keptqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using ox::media::CKeptQueue;
using ox::media::KeptEvent;

namespace {

std::mutex g_Mutex;
std::vector<void*> g_Released; // guarded by g_Mutex

int Core(_EventParmsIn* in, _EventParmsOut* out) {
    if (in->classes == EVT_RELEASE) {
        std::lock_guard<std::mutex> lock(g_Mutex);
        g_Released.push_back(in->data);
    }
    out->result = EVR_OK;
    return 0;
}

_EventFields Event(char* data, uint32_t length, uint32_t sequence) {
    _EventFields e{};
    e.sourceId = 7;
    e.classes = EVT_VIDEO;
    e.data = data;
    e.length = length;
    e.detail.bytes[0] = static_cast<uint8_t>(sequence);
    return e;
}

TEST(KeptQueue, EveryEventIsHandledInOrderAndGivenBackOnceGatheredOrNot) {
    for (int64_t batchMs : {int64_t{0}, int64_t{30}}) {
        SCOPED_TRACE(batchMs);
        {
            std::lock_guard<std::mutex> lock(g_Mutex);
            g_Released.clear();
        }
        std::vector<uint8_t> handled; // the writer thread's, read after Stop
        std::vector<char> payloads(300 * 100);
        CKeptQueue queue(
            &Core, 9, 1 << 20, [&](const KeptEvent& k) { handled.push_back(k.detail.bytes[0]); },
            batchMs);
        ASSERT_TRUE(queue.Start());
        for (uint32_t i = 0; i < 300; ++i) {
            ASSERT_TRUE(queue.Push(Event(&payloads[i * 100], 100, i)));
            if (i % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        queue.Stop();
        EXPECT_FALSE(queue.Push(Event(payloads.data(), 100, 0))) << "taken after the stop";
        ASSERT_EQ(handled.size(), 300u);
        for (uint32_t i = 0; i < 300; ++i)
            EXPECT_EQ(handled[i], static_cast<uint8_t>(i));
        std::lock_guard<std::mutex> lock(g_Mutex);
        ASSERT_EQ(g_Released.size(), 300u);
        for (uint32_t i = 0; i < 300; ++i)
            EXPECT_EQ(g_Released[i], &payloads[i * 100]);
        EXPECT_EQ(queue.Bytes(), 0u);
        EXPECT_EQ(queue.Dropped(), 0u);
    }
}

// Gathering never lets the room run out: half of it taken wakes the thread
// long before the batch time is up.
TEST(KeptQueue, HalfTheRoomTakenEndsTheGathering) {
    std::vector<char> payloads(8 * 1024);
    std::atomic<int> handled{0};
    CKeptQueue queue(
        &Core, 9, 4 * 1024, [&](const KeptEvent&) { ++handled; }, 600000);
    ASSERT_TRUE(queue.Start());
    ASSERT_TRUE(queue.Push(Event(&payloads[0], 1024, 0)));
    ASSERT_TRUE(queue.Push(Event(&payloads[1024], 1024, 1)));
    ASSERT_TRUE(queue.Push(Event(&payloads[2048], 1024, 2))); // past half of 4 KiB
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handled.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(handled.load(), 3) << "still gathering";
    queue.Stop();
}

} // namespace
