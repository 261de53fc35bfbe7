// Several threads post, keep and release, request and reply at once while
// the dispatcher runs; every payload copy is freed exactly once and nothing
// is left. Meant for the sanitizer builds.
#include "busharness.h"

#include "testsupport.h"
#include "threads/threadcount.h"

#include <deque>
#include <thread>

using namespace bustest;
using vdztest::WaitUntil;

namespace {

constexpr uint32_t kKeeper = 0x200, kReader = 0x300, kPlain = 0x400, kNotified = 0x500;
constexpr int kPosters = 3, kEventsPerPoster = 600, kRequests = 150, kReleasers = 2;
// Payload lengths run from 1001 to 1097, and the test watches allocations of exactly these
// lengths. A new payload whose length falls outside the range would escape the final counts.
constexpr uint32_t kMinLength = 1001, kLengths = 97;

// Payload bytes that tell a stale or torn buffer from a live one.
std::string Pattern(uint32_t length, uint32_t seed) {
    // Needs a length of at least 1, because the first byte stores the seed. Only the seed's low
    // eight bits matter: seed 300 gives a first byte of 44, and the bytes after it go up by 31,
    // modulo 256.
    std::string text(length, '\0');
    text[0] = static_cast<char>(seed);
    for (uint32_t i = 1; i < length; ++i)
        text[i] = static_cast<char>(seed + i * 31);
    return text;
}
// Rebuilds the whole text from its length and first byte, so no record of what was posted is
// needed. Empty passes, since some events carry no payload.
bool PatternHolds(const std::string& bytes) {
    return bytes.empty() ||
           bytes == Pattern(static_cast<uint32_t>(bytes.size()), static_cast<uint8_t>(bytes[0]));
}

class Stress : public BusTest {};

TEST_F(Stress, PostReleaseRequestAndReplyAtOnce) {
    for (uint32_t i = 0; i < kLengths; ++i)
        WatchLength(kMinLength + i);

    PluginSpec keeper; // keeps everything it receives, released elsewhere
    keeper.id = kKeeper;
    keeper.wantsWrite = true;
    for (auto& mask : keeper.masks)
        mask = 0xFFFFFFFF;
    Add(0, keeper);
    g_Slots[0].keep = true;

    PluginSpec reader; // serves requests with paced replies
    reader.id = kReader;
    reader.wantsReader = true;
    reader.masks[1] = 0xFFFFFFFF;
    Add(1, reader);

    PluginSpec plain = keeper; // posts a follow-up from inside some Writes
    plain.id = kPlain;
    Add(2, plain);

    PluginSpec notified; // IOCTL only
    notified.id = kNotified;
    Add(3, notified);

    auto threads = std::make_shared<CThreadCount>();
    // Set before the dispatcher starts, so the test can wait on the same counter for the request
    // threads to finish.
    core.m_Plugins[1].threads = threads;

    std::atomic<long> badPayloads{0};
    std::mutex keptMutex;
    std::deque<void*> kept; // guarded by keptMutex
    g_Slots[0].onCall = [&](const Call& call) {
        if (!PatternHolds(call.bytes))
            ++badPayloads;
        if (call.data) {
            std::lock_guard<std::mutex> lock(keptMutex);
            kept.push_back(call.data);
        }
    };
    g_Slots[2].onCall = [&](const Call& call) {
        if (!PatternHolds(call.bytes))
            ++badPayloads;
        // The source check stops a follow-up from causing another one. A length of 1005 gives
        // 1006, and the largest multiple of 5 in range, 1095, gives 1096, so these copies stay
        // watched. An event without payload has length 0 and gives a one-byte follow-up, which is
        // not watched.
        if (call.length % 5 == 0 && call.sourceId != kPlain) {
            const std::string text = Pattern(call.length + 1, call.length);
            Post(Event(kPlain, EVT_LOG, 0, text.data(), static_cast<uint32_t>(text.size())));
        }
    };
    g_Slots[3].onCall = [&](const Call& call) {
        if (!PatternHolds(call.bytes))
            ++badPayloads;
    };
    g_Slots[1].onCall = [&](const Call& call) {
        if (!PatternHolds(call.bytes))
            ++badPayloads;
        for (uint32_t r = 0; r < 3; ++r) {
            // The modulo keeps replies within the watched lengths: a request of 1001 bytes gets
            // replies of 1032, 1033 and 1034.
            const std::string text = Pattern(kMinLength + (call.length + r) % kLengths, r);
            const int result = Post(Event(kReader, EVT_LOG, 0, text.data(),
                                          static_cast<uint32_t>(text.size()), call.replyKey));
            // A refusal is a valid outcome here, as the requester posts EVT_BLOCK_REPLY for the
            // same keys while replies are under way.
            if (result != EVR_OK && result != EVR_REFUSED)
                ++badPayloads;
        }
    };

    core.InitEventHandler();

    std::atomic<bool> stopReleasing{false};
    std::vector<std::thread> releasers;
    for (int r = 0; r < kReleasers; ++r) {
        releasers.emplace_back([&] {
            while (!stopReleasing.load()) {
                void* data = nullptr;
                {
                    // The lock ends before the Post below, so a release never runs with keptMutex
                    // held, which the keeper's callback also takes.
                    std::lock_guard<std::mutex> lock(keptMutex);
                    if (!kept.empty()) {
                        data = kept.front();
                        kept.pop_front();
                    }
                }
                if (data)
                    Post(Event(kKeeper, EVT_RELEASE, 0, data));
                else
                    std::this_thread::yield();
            }
        });
    }

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            const uint32_t source = 0x1000 + static_cast<uint32_t>(p);
            for (int i = 0; i < kEventsPerPoster; ++i) {
                // As 7 and 97 share no factor, 97 events in a row from one poster use every length
                // once. For p = 1 and i = 20, 141 % 97 is 44, so the length is 1045.
                const uint32_t length = kMinLength + static_cast<uint32_t>(i * 7 + p) % kLengths;
                const std::string text = Pattern(length, static_cast<uint32_t>(i));
                static const uint32_t kClasses[] = {EVT_LOG, EVT_BROADCAST | EVT_ALARM, EVT_FORCED,
                                                    EVT_LOG};
                // Every fourth event has neither data nor length, which leaves 450 payloads per
                // poster.
                const bool payload = i % 4 != 3;
                EXPECT_EQ(Post(Event(source, kClasses[i % 4], static_cast<uint32_t>(i),
                                     payload ? text.data() : nullptr, payload ? length : 0)),
                          EVR_OK);
            }
        });
    }
    std::thread requester([&] {
        for (int k = 0; k < kRequests; ++k) {
            // Keys cycle through 1 to 7 and are never 0. Of the 150 rounds, 30 block a key and 120
            // send a request, so keys are reused while older requests may still be replying.
            const uint32_t key = static_cast<uint32_t>(k % 7 + 1);
            if (k % 5 == 4) {
                EXPECT_EQ(Post(Event(0, EVT_BLOCK_REPLY, 0, nullptr, 0, key)), EVR_OK);
                continue;
            }
            const uint32_t length = kMinLength + static_cast<uint32_t>(k) % kLengths;
            const std::string text = Pattern(length, static_cast<uint32_t>(k));
            EXPECT_EQ(Post(Event(0, EVT_SUB1, 0, text.data(), length, key)), EVR_OK);
        }
    });
    for (auto& t : posters)
        t.join();
    requester.join();

    // Readers wait on releases; keep releasing until they are all done and
    // the queue is empty.
    ASSERT_TRUE(threads->WaitIdle(120000)) << "request threads still running";
    // Checked after the request threads are done, because their replies also go into the queue.
    ASSERT_TRUE(WaitUntil([&] { return Queued() == 0; }, std::chrono::seconds(60)));
    // The dispatcher stops first, so nothing more is added to kept. Once the releasers are joined
    // too, the loop below can read kept without its mutex.
    core.CleanupEventHandler();
    stopReleasing = true;
    for (auto& t : releasers)
        t.join();
    for (void* data : kept)
        Post(Event(kKeeper, EVT_RELEASE, 0, data));
    kept.clear();

    EXPECT_EQ(core.m_References.Size(), 0u);
    // Stop cleans up and unloads whatever is in the plugin list, so the test's receivers are taken
    // out first.
    core.m_Plugins.clear();
    core.Stop();
    const WatchCounts counts = Watched();
    // Keeps the equality below from passing with nothing counted: the bound is 900, while the
    // posters alone send 1350 payloads.
    EXPECT_GT(counts.allocs, kPosters * kEventsPerPoster / 2);
    EXPECT_EQ(counts.frees, counts.allocs);
    EXPECT_EQ(counts.live, 0);
    EXPECT_EQ(counts.doubleFrees, 0);
    EXPECT_EQ(badPayloads.load(), 0);
}

} // namespace
