// Payload lifetime across delivery, keep and release; delivery order; the
// dispatcher thread's start, last drain and stop; what Stop frees.
#include "busharness.h"

#include "bus/readregistry.h"
#include "testsupport.h"

#include <condition_variable>
#include <gmock/gmock.h>
#include <thread>
#include <wx/log.h>

using namespace bustest;
using vdztest::WaitUntil;

namespace {

class Lifetime : public BusTest {
protected:
    Lifetime() {
        for (int slot = 0; slot < 3; ++slot) {
            PluginSpec spec;
            spec.id = 0x100 + static_cast<uint32_t>(slot);
            spec.wantsWrite = true;
            Add(slot, spec);
        }
    }
    // Posts a log event whose payload is text (a watched length).
    void PostText(const std::string& text, uint32_t source = 0x999) {
        WatchLength(text.size());
        ASSERT_EQ(Post(Event(source, EVT_LOG, 0, text.data(), static_cast<uint32_t>(text.size()))),
                  EVR_OK);
    }
    std::vector<std::string> Seen(int slot) {
        std::vector<std::string> out;
        for (const Call& call : CallsOf(slot))
            out.push_back(call.bytes);
        return out;
    }
};

TEST_F(Lifetime, FreedAtTheEndOfDeliveryWhenNobodyKeeps) {
    std::atomic<long> freesDuring{-1};
    g_Slots[2].onCall = [&](const Call&) { freesDuring = Watched().frees; };
    PostText("hello");
    core.ProcessEvents();
    EXPECT_EQ(freesDuring.load(), 0);
    EXPECT_EQ(Watched().frees, 1);
    EXPECT_EQ(core.m_References.Size(), 0u);
}

TEST_F(Lifetime, FreedAtTheLastReleaseWhenReceiversKeep) {
    g_Slots[0].keep = true;
    g_Slots[2].keep = true;
    PostText("kept payload");
    core.ProcessEvents();
    void* kept = CallsOf(0).at(0).data;
    EXPECT_EQ(Watched().frees, 0);
    EXPECT_EQ(core.m_References.Size(), 2u);

    ASSERT_EQ(Post(Event(0x100, EVT_RELEASE, 0, kept)), EVR_OK);
    EXPECT_EQ(Watched().frees, 0);
    ASSERT_EQ(Post(Event(0x102, EVT_RELEASE, 0, kept)), EVR_OK);
    EXPECT_EQ(Watched().frees, 1);
    EXPECT_EQ(core.m_References.Size(), 0u);

    // Releasing again, or releasing what the core never allocated, frees
    // nothing and still answers 0.
    ASSERT_EQ(Post(Event(0x102, EVT_RELEASE, 0, kept)), EVR_OK);
    char foreign[16];
    ASSERT_EQ(Post(Event(0x102, EVT_RELEASE, 0, foreign)), EVR_OK);
    EXPECT_EQ(Watched().frees, 1);
    EXPECT_EQ(Watched().doubleFrees, 0);
}

TEST_F(Lifetime, EarlyReleaseDuringDeliveryLeavesThePayloadToLaterReceivers) {
    // Slot 0 keeps and gives the payload back from inside its own call,
    // before later plugins are called: the core's own reference keeps it.
    g_Slots[0].keep = true;
    g_Slots[0].onCall = [](const Call& call) { Post(Event(0x100, EVT_RELEASE, 0, call.data)); };
    std::atomic<long> freesDuring{-1};
    g_Slots[2].onCall = [&](const Call&) { freesDuring = Watched().frees; };
    PostText("still here");
    core.ProcessEvents();
    EXPECT_EQ(freesDuring.load(), 0);
    EXPECT_EQ(Seen(2), std::vector<std::string>{"still here"});
    EXPECT_EQ(Watched().frees, 1);
    EXPECT_EQ(core.m_References.Size(), 0u);
}

TEST_F(Lifetime, RetirementWakesTheReaderParkedOnThePayload) {
    // A registered reader posts two payload-carrying replies: the second
    // waits until the first has been retired, here by a keeper's release.
    g_Slots[1].keep = true;
    WatchLength(6);
    std::atomic<int> replies{0};
    std::atomic<bool> registered{false};
    std::jthread reader([&] {
        core.ReadThread(5, pt::pthrself(), true);
        registered = true;
        for (const char* text : {"first", "secnd"}) {
            EXPECT_EQ(Post(Event(0x999, EVT_LOG, 0, text, 6, 5)), EVR_OK);
            ++replies;
        }
        core.ReadThread(5, pt::pthrself(), false);
    });
    ASSERT_TRUE(WaitUntil([&] { return replies.load() == 1; }));
    core.ProcessEvents();
    ASSERT_EQ(Seen(1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(replies.load(), 1) << "the second reply went on while the first was held";
    ASSERT_EQ(Post(Event(0x101, EVT_RELEASE, 0, CallsOf(1)[0].data)), EVR_OK);
    ASSERT_TRUE(WaitUntil([&] { return replies.load() == 2; }));
    reader.join();
    g_Slots[1].keep = false;
    core.ProcessEvents();
    EXPECT_EQ(Seen(1),
              (std::vector<std::string>{std::string("first", 6), std::string("secnd", 6)}));
    EXPECT_EQ(Watched().frees, 2);
}

TEST_F(Lifetime, EventsPostedFromInsideWriteAreDeliveredInTheSameDrain) {
    std::atomic<int> depth{0};
    g_Slots[1].onCall = [&](const Call& call) {
        if (call.bytes == "one" && depth++ == 0) {
            Post(Event(0x999, EVT_LOG, 0, "two", 3));
            Post(Event(0x999, EVT_LOG, 0, "three", 5));
        }
    };
    PostText("one");
    PostText("four");
    core.ProcessEvents(); // one call drains everything
    EXPECT_EQ(Seen(0), (std::vector<std::string>{"one", "four", "two", "three"}));
    EXPECT_EQ(Seen(2), Seen(0));
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(Lifetime, EventsPostedBeforeTheDispatcherStartsComeFirstInOrder) {
    const std::vector<std::string> early = {"a", "bb", "ccc", "dddd", "eeeee"};
    for (const auto& text : early)
        PostText(text);
    EXPECT_EQ(CallCount(), 0u);
    core.InitEventHandler();
    ASSERT_TRUE(WaitUntil([&] { return CallsOf(0).size() == early.size(); }));
    PostText("later");
    ASSERT_TRUE(WaitUntil([&] { return CallsOf(2).size() == early.size() + 1; }));
    core.CleanupEventHandler();
    EXPECT_EQ(core.m_pEventHandler, nullptr);
    auto all = early;
    all.push_back("later");
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_EQ(Seen(slot), all);
    EXPECT_EQ(Watched().frees, static_cast<long>(all.size()));
}

// Posts from several threads, each pausing now and then so the dispatcher
// drains, spins and falls asleep between them: a lost wake leaves a post
// queued and undelivered. Each thread's posts arrive in the order made.
TEST_F(Lifetime, PostsFromManyThreadsWakeASleepingDispatcher) {
    constexpr int kThreads = 3, kEach = 1500;
    core.InitEventHandler();
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                char text[2] = {static_cast<char>('a' + t), static_cast<char>(i % 100)};
                Post(Event(0x999, EVT_LOG, 0, text, 2));
                if (i % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(30 + 20 * t));
            }
        });
    posters.clear();
    EXPECT_TRUE(
        WaitUntil([&] { return CallsOf(0).size() == kThreads * kEach; }, std::chrono::seconds(20)))
        << CallsOf(0).size() << " of " << kThreads * kEach << " delivered";
    std::vector<int> next(kThreads, 0);
    for (const Call& call : CallsOf(0)) {
        const int t = call.bytes[0] - 'a';
        ASSERT_EQ(call.bytes[1], static_cast<char>(next[t]++ % 100)) << "thread " << t;
    }
    core.CleanupEventHandler();
}

TEST_F(Lifetime, CleanupRunsALastDrain) {
    // The dispatcher is held inside a Write while more events are queued
    // and the stop begins; everything queued by then is still delivered.
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false, go = false;
    g_Slots[0].onCall = [&](const Call& call) {
        if (call.bytes != "held")
            return;
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait(lock, [&] { return go; });
    };
    core.InitEventHandler();
    PostText("held");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    PostText("after 1");
    PostText("after 2");
    std::jthread stopper([&] { core.CleanupEventHandler(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    cond.notify_all();
    stopper.join();
    EXPECT_EQ(core.m_pEventHandler, nullptr);
    EXPECT_EQ(Seen(2), (std::vector<std::string>{"held", "after 1", "after 2"}));
    EXPECT_EQ(Queued(), 0u);
}

// Warnings that reach the process log while it lives.
class CWarnings : public wxLog {
public:
    CWarnings() : m_pOld(wxLog::SetActiveTarget(this)) {}
    ~CWarnings() override { wxLog::SetActiveTarget(m_pOld); }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Texts;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (level == wxLOG_Warning)
            m_Texts.push_back(msg.ToStdString());
    }

private:
    wxLog* m_pOld;
    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

// What plugins post from inside the last drain's calls, such as a report
// at stop, is delivered too, up to kLastDrainMore events beyond what was
// queued when the stop began; the rest is freed once, undelivered, and
// counted in the log. Slot 0 is held in its call until the stop has begun.
TEST_F(Lifetime, LastDrainDeliversWhatIsPostedDuringItUpToItsBound) {
    struct Case {
        const char* name;
        int posts; // by slot 0 for each event it receives after "held"
        size_t delivered;
        bool bounded; // the rest freed and counted
    };
    const Case cases[] = {
        // "held", the two queued behind it, and one report posted in the
        // call of each of those three.
        {"a report from each call", 1, 3 + 3, false},
        // Each delivery posts two: the drain stops at its bound.
        {"posts beyond the bound", 2, 3 + kLastDrainMore, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetCalls();
        ClearWatch();
        CWarnings warnings;
        std::atomic<bool> go{false};
        std::atomic<int> reports{0};
        g_Slots[0].onCall = [&](const Call& call) {
            if (call.bytes == "held")
                while (!go)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Only a payload of the test's: reports beget reports.
            if (call.bytes.empty() || (c.posts == 1 && call.bytes == "report"))
                return;
            for (int i = 0; i < c.posts; ++i, ++reports)
                Post(Event(0x100, EVT_LOG, 0, "report", 6));
        };
        core.InitEventHandler();
        PostText("held");
        ASSERT_TRUE(WaitUntil([&] { return !CallsOf(0).empty(); }));
        PostText("after 1");
        PostText("after 2");
        WatchLength(6);
        std::jthread releaser([&] {
            EXPECT_TRUE(WaitUntil([&] { return core.LastDrainBounded(); }));
            go = true;
        });
        core.CleanupEventHandler();
        releaser.join();
        g_Slots[0].onCall = nullptr;
        EXPECT_EQ(core.m_pEventHandler, nullptr);
        EXPECT_EQ(CallsOf(0).size(), c.delivered);
        EXPECT_EQ(CallsOf(2).size(), c.delivered);
        EXPECT_EQ(Queued(), 0u);
        const WatchCounts w = Watched();
        EXPECT_EQ(w.allocs, 3 + reports.load());
        EXPECT_EQ(w.frees, w.allocs);
        EXPECT_EQ(w.doubleFrees, 0);
        const long left = w.allocs - static_cast<long>(c.delivered);
        EXPECT_EQ(left > 0, c.bounded);
        if (c.bounded)
            EXPECT_THAT(warnings.Texts(),
                        ::testing::ElementsAre("stop: " + std::to_string(left) +
                                               " queued events were freed undelivered"));
        else
            EXPECT_TRUE(warnings.Texts().empty());
    }
}

TEST_F(Lifetime, CleanupWithoutADispatcherDoesNothing) {
    EXPECT_TRUE(core.CleanupEventHandler());
    EXPECT_EQ(core.m_pEventHandler, nullptr);
}

// A source's thread may post until its plugin is closed, after the last
// drain: those frames were admitted and reach no one. Stop says how many
// events it freed so, and how many were live video, so that every admitted
// frame is either delivered or counted; a refused frame is not among them.
TEST_F(Lifetime, StopCountsTheEventsPostedAfterTheLastDrain) {
    core.InitEventHandler();
    core.CleanupEventHandler();
    CWarnings warnings;
    const auto frame = [](uint32_t source, uint8_t key) {
        _EventParmsIn event = Event(source, EVT_VIDEO, EVT_TYPE_LIVE, "frame", 5);
        event.detail.video.keyFrame = key;
        return Post(event);
    };
    EXPECT_NE(frame(0x998, 0), EVR_OK) << "no stream before its key frame";
    for (uint8_t key : {1, 0, 0})
        EXPECT_EQ(frame(0x999, key), EVR_OK);
    // Not live: a source's parameters, and a log event.
    EXPECT_EQ(Post(Event(0x999, EVT_VIDEO, 0, "params", 6)), EVR_OK);
    PostText("log");
    core.m_Plugins.clear();
    core.Stop();
    EXPECT_THAT(warnings.Texts(),
                ::testing::ElementsAre("stop: 5 events posted after the last drain were freed "
                                       "undelivered, 3 of them live video"));
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(Lifetime, StopFreesWhatIsStillQueuedAndReleasesWaitingReaders) {
    PostText("left 1");
    PostText("left 22");
    // A reader with a reply in flight and a second one waiting for it.
    WatchLength(3);
    std::atomic<int> replies{0};
    std::jthread reader([&] {
        core.ReadThread(9, pt::pthrself(), true);
        for (const char* text : {"r1", "r2"}) {
            Post(Event(0x999, EVT_LOG, 0, text, 3, 9));
            ++replies;
        }
        core.ReadThread(9, pt::pthrself(), false);
    });
    ASSERT_TRUE(WaitUntil([&] { return replies.load() == 1; }));
    core.m_Plugins.clear();
    core.Stop();
    reader.join(); // released, not hung
    EXPECT_EQ(core.m_pTrigger.load(), nullptr);
    // The released reply may have come in after the drain.
    core.DiscardQueued();
    const WatchCounts counts = Watched();
    EXPECT_EQ(counts.allocs, 4);
    EXPECT_EQ(counts.frees, 4);
    EXPECT_EQ(counts.doubleFrees, 0);
    // A late post (a thread a plugin left running) finds no trigger.
    EXPECT_EQ(Post(Event(0x999, EVT_LOG, 0)), EVR_OK);
    core.DiscardQueued();
}

} // namespace
