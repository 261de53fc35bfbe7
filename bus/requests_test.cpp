// Requests: which plugins get a Read thread, what their Read call carries,
// and the replies those threads post back.
#include "busharness.h"

#include "testsupport.h"
#include "threads/threadcount.h"

#include <algorithm>
#include <set>

using namespace bustest;
using vdztest::WaitUntil;

namespace {

// Slot numbers, which are also the indexes into core.m_Plugins because the constructor adds the
// plugins in this order.
enum : int { kAny, kRequestKey, kDispatchKey, kNoReaderFlag, kNoRead, kUnloaded, kCount };

// Six plugins that differ in their masks or in one thing a reader needs: the flag, the Read entry
// point or the library. Request posts one event and reports who was read.
class Requests : public BusTest {
protected:
    Requests() {
        auto reader = [](uint32_t id, uint32_t mask0) {
            PluginSpec spec;
            spec.id = id;
            spec.wantsReader = true;
            spec.wantsWrite = true;
            spec.masks[0] = mask0;
            spec.masks[1] = mask0;
            return spec;
        };
        Add(kAny, reader(0x10, 0xFFFFFFFF));
        // In the request key bit 24 of the type becomes bit 23, in the dispatch key bit 25. Both
        // masks also hold 0x10, so a match on one shared bit would let the wrong plugin through.
        Add(kRequestKey, reader(0x20, 0x00800010));  // the request key of 0x01000010
        Add(kDispatchKey, reader(0x30, 0x02000010)); // its dispatch key
        PluginSpec noFlag = reader(0x40, 0xFFFFFFFF);
        noFlag.wantsReader = false;
        Add(kNoReaderFlag, noFlag);
        PluginSpec noRead = reader(0x50, 0xFFFFFFFF);
        noRead.hasRead = false;
        Add(kNoRead, noRead);
        Add(kUnloaded, reader(0x60, 0xFFFFFFFF));
        // Has to follow the Add of kUnloaded directly, as back() is the plugin added last.
        core.m_Plugins.back().library = nullptr;
        // One count shared by all plugins, so a single WaitIdle covers the Read threads of each of
        // them.
        for (auto& plugin : core.m_Plugins)
            plugin.threads = m_Threads;
    }
    // Runs before the members and the base are destroyed, so no Read thread is left using them.
    ~Requests() override { EXPECT_TRUE(m_Threads->WaitIdle(30000)); }

    // Posts a request and waits for its Read threads to end; the slots that
    // were called through Read.
    std::set<int> Request(uint32_t classes, uint32_t type, uint32_t replyKey = 0,
                          const std::string& payload = "") {
        // Leaves only this request's calls to be looked at; the onCall handlers set by a test stay
        // in place.
        ResetCalls();
        EXPECT_EQ(Post(Event(0, classes, type, payload.empty() ? nullptr : payload.data(),
                             static_cast<uint32_t>(payload.size()), replyKey)),
                  EVR_OK);
        EXPECT_TRUE(m_Threads->WaitIdle(30000));
        std::set<int> slots;
        for (const Call& call : Calls())
            if (call.route == kRead)
                slots.insert(call.slot);
        return slots;
    }

    std::shared_ptr<CThreadCount> m_Threads = std::make_shared<CThreadCount>();
};

struct RequestCase {
    const char* name;
    uint32_t classes, type;
    std::set<int> expected;
};

const RequestCase kRequestCases[] = {
    {"type 0 reaches every reader, whatever its masks",
     EVT_SUB1,
     0,
     {kAny, kRequestKey, kDispatchKey}},
    {"type 0x01000010 has the request key 0x00800010", EVT_VIDEO, 0x01000010, {kAny, kRequestKey}},
    {"the dispatch key is not the request key", EVT_VIDEO, 0x02000010, {kAny}},
    {"classes 0 starts nothing", 0, 0, {}},
    {"EVT_BROADCAST and EVT_FORCED play no part", EVT_BROADCAST | EVT_FORCED, 0, {}},
    {"the mask of the request's class decides", EVT_ALARM, 0x10, {kAny}},
};

TEST_F(Requests, TableOfRouting) {
    // Gives kAny alone a mask for EVT_ALARM. The other readers have masks only at 0 and 1, so the
    // last case must pass them by.
    core.m_Plugins[kAny].loadOut.masks[2] = 0x10;
    for (const RequestCase& c : kRequestCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Request(c.classes, c.type), c.expected);
    }
    EXPECT_EQ(Queued(), 0u) << "a request is never queued";
    EXPECT_EQ(core.m_References.Size(), 0u);
}

TEST_F(Requests, ReadGetsItsOwnCopyOfThePayloadAndTheKey) {
    const std::string payload = "query";
    EXPECT_EQ(Request(EVT_SUB1, 0, 31, payload), (std::set<int>{kAny, kRequestKey, kDispatchKey}));
    for (const Call& call : Calls()) {
        SCOPED_TRACE(call.slot);
        EXPECT_EQ(call.readIn.size, sizeof(_ReadParmsIn));
        EXPECT_EQ(call.readIn.version, 1u);
        EXPECT_EQ(call.readIn.async, 1u);
        EXPECT_EQ(call.readIn.replyKey, 31u);
        EXPECT_EQ(call.bytes, payload);
        // Request takes the payload by reference, so this is the very pointer that was posted.
        EXPECT_NE(call.data, static_cast<const void*>(payload.data()));
    }
}

TEST_F(Requests, RepliesAreDeliveredUnlessTheirKeyIsBlocked) {
    // Atomic because the handler writes them on a Read thread; -9 stands for a reply that was not
    // posted.
    std::atomic<int> results[3] = {{-9}, {-9}, {-9}};
    g_Slots[kRequestKey].onCall = [&](const Call& call) {
        // The handler also runs for other entry points, and a reply posted from a Write would
        // bring forth further replies.
        if (call.route != kRead)
            return;
        results[0] = Post(Event(0x20, EVT_LOG, 0, "reply", 5, call.replyKey));
        results[1] = Post(Event(0x20, EVT_LOG, 0, nullptr, 0, call.replyKey));
        // A key other than the request's is paced the same way.
        results[2] = Post(Event(0x20, EVT_LOG, 0, "other", 5, call.replyKey + 1));
    };
    core.InitEventHandler();
    Request(EVT_VIDEO, 0x01000010, 8);
    EXPECT_EQ(results[0].load(), EVR_OK);
    EXPECT_EQ(results[1].load(), EVR_OK);
    EXPECT_EQ(results[2].load(), EVR_OK);
    // An empty queue is not enough: the last reply may still be with its receivers, and its
    // payload's references show that.
    ASSERT_TRUE(WaitUntil([&] { return Queued() == 0 && core.m_References.Size() == 0; }));
    core.CleanupEventHandler();
    std::vector<std::string> replies;
    for (const Call& call : CallsOf(kAny))
        if (call.route == kWrite)
            replies.push_back(call.bytes);
    EXPECT_EQ(replies, (std::vector<std::string>{"reply", "", "other"}));

    // Blocked: every reply with the key is refused, even from the reader.
    ASSERT_EQ(Post(Event(0, EVT_BLOCK_REPLY, 0, nullptr, 0, 8)), EVR_OK);
    // Replies with key 8 whatever the request's own key, so the request with key 9 below still
    // tests the block on 8.
    g_Slots[kRequestKey].onCall = [&](const Call& call) {
        if (call.route == kRead)
            results[0] = Post(Event(0x20, EVT_LOG, 0, "late", 4, 8));
    };
    // A request with another key leaves the block in place.
    Request(EVT_VIDEO, 0x01000010, 9);
    EXPECT_EQ(results[0].load(), EVR_REFUSED);
    // The request with the key itself lifts it.
    Request(EVT_VIDEO, 0x01000010, 8);
    EXPECT_EQ(results[0].load(), EVR_OK);
    // The dispatcher was stopped above, so the one accepted reply stays queued; the refused one
    // never got there.
    EXPECT_EQ(Queued(), 1u);
}

TEST_F(Requests, NoRequestThreadOnceClosingHasBegun) {
    core.SetClosing(true);
    // Type 0 would otherwise reach three readers. Request also checks that the post itself is
    // still answered with EVR_OK.
    EXPECT_EQ(Request(EVT_SUB1, 0), std::set<int>{});
    core.SetClosing(false);
}

} // namespace
