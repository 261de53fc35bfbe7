// The kinds of posting, what each leaves in the queue, its result and the
// trigger; the record and payload copies; releases, blocks and broadcasts.
#include "busharness.h"

#include <cstring>
#include <tinyxml.h>

using namespace bustest;

namespace {

class Posting : public BusTest {};

// One event to post and what must come of it. keyFrame goes into detail.video.keyFrame, and
// queuedPayload counts only where queued is true.
struct KindCase {
    const char* name;
    uint32_t sourceId, classes, type;
    bool withData;
    uint32_t length, replyKey;
    uint8_t keyFrame;
    int result;
    bool queued;
    bool queuedPayload; // the queued record has a payload copy
};

// PluginEvent compares classes with EVT_RELEASE exactly and only then looks at the source. So
// EVT_VIDEO | EVT_RELEASE is no release: from 0x50 it is queued, from source 0 it is a request.
// The live rows use sources of their own, 0x51 and 0x52, so the stream one row starts cannot admit
// the other's frame.
const KindCase kKindCases[] = {
    {"0x201 with a source is a post of class EVT_VIDEO", 0x50, EVT_VIDEO | EVT_RELEASE, 0, true, 8,
     0, 0, EVR_OK, true, true},
    {"0x1000 with a source is a post", 0x50, EVT_BLOCK_REPLY, 0, true, 8, 0, 0, EVR_OK, true, true},
    {"a post of a class without meaning", 0x50, 0, 0, true, 8, 0, 0, EVR_OK, true, true},
    {"null data with a length: queued without payload", 0x50, EVT_LOG, 0, false, 8, 0, 0, EVR_OK,
     true, false},
    {"data with length 0: queued without payload", 0x50, EVT_LOG, 0, true, 0, 0, 0, EVR_OK, true,
     false},
    {"video without the live bit bypasses admission", 0x50, EVT_VIDEO, 0, true, 8, 0, 0, EVR_OK,
     true, true},
    {"a reply from a thread that is no reader is refused", 0x50, EVT_LOG, 0, true, 8, 77, 0,
     EVR_REFUSED, false, false},
    {"a reply without payload from no reader is refused", 0x50, EVT_LOG, 0, false, 0, 77, 0,
     EVR_REFUSED, false, false},
    {"a live frame of a source without a stream is refused", 0x51, EVT_VIDEO, EVT_TYPE_LIVE, true,
     8, 0, 0, EVR_NO_STREAM, false, false},
    {"a live key frame starts a stream", 0x52, EVT_VIDEO, EVT_TYPE_LIVE, true, 8, 0, 1, EVR_OK,
     true, true},
    {"a request with classes 0", 0, 0, 0, true, 8, 5, 0, EVR_OK, false, false},
    {"a request: 0x201 without a source", 0, EVT_VIDEO | EVT_RELEASE, 0, true, 8, 0, 0, EVR_OK,
     false, false},
    {"a block of a reply key", 0, EVT_BLOCK_REPLY, 0, true, 8, 9, 0, EVR_OK, false, false},
    {"a release of a buffer nobody holds", 0x50, EVT_RELEASE, 0, true, 8, 0, 0, EVR_OK, false,
     false},
    {"a release with source 0", 0, EVT_RELEASE, 0, true, 8, 0, 0, EVR_OK, false, false},
};

// The rows share one core, so each must leave it as it found it: ProcessEvents empties the queue,
// and the counts are compared as differences from the row's start.
TEST_F(Posting, TableOfKinds) {
    char buffer[8];
    std::memcpy(buffer, "12345678", 8);
    WatchLength(8);
    for (const KindCase& c : kKindCases) {
        SCOPED_TRACE(c.name);
        // As a dispatcher that found nothing to do and said it will sleep.
        Trigger()->reset();
        // Push reports a sleeper only after this, and without that report QueueEvent does not post
        // the trigger that the queued rows expect.
        ASSERT_TRUE(core.Posted().Sleep());
        const WatchCounts before = Watched();
        _EventParmsIn event = Event(c.sourceId, c.classes, c.type, c.withData ? buffer : nullptr,
                                    c.length, c.replyKey);
        event.detail.video.keyFrame = c.keyFrame;
        // QueueEvent changes data and length in a copy of its own, so the caller's record must
        // compare equal byte for byte, even for refused posts.
        const _EventParmsIn original = event;
        EXPECT_EQ(Post(event), c.result);
        EXPECT_EQ(std::memcmp(&event, &original, sizeof event), 0) << "the caller's record changed";
        // Only a queued post gives the dispatcher work to wake for.
        EXPECT_EQ(TriggerFires(Trigger(), c.queued), c.queued);
        core.Posted().Awake();
        {
            // The lock's scope ends before ProcessEvents, so dispatch does not run with the queue
            // mutex held by this thread.
            CMutexLock lock(core.m_QueueMutex);
            ASSERT_EQ(core.m_Events.size(), c.queued ? 1u : 0u);
            if (c.queued) {
                const _EventParmsIn& queued = core.m_Events.front();
                EXPECT_EQ(queued.sourceId, c.sourceId);
                EXPECT_EQ(queued.classes, c.classes);
                if (c.queuedPayload) {
                    EXPECT_NE(queued.data, static_cast<void*>(buffer));
                    EXPECT_EQ(queued.length, 8u);
                    EXPECT_EQ(std::memcmp(queued.data, buffer, 8), 0);
                } else {
                    EXPECT_EQ(queued.data, nullptr);
                    // The row with null data and length 8 ends here with length 0: QueueEvent
                    // clears the length whenever nothing is copied, so no plugin sees a length
                    // without data.
                    EXPECT_EQ(queued.length, 0u);
                }
            }
        }
        core.ProcessEvents();
        const WatchCounts after = Watched();
        // A refused reply costs one copy and its free; nothing else is left.
        const long copies = c.queuedPayload || (c.result == EVR_REFUSED && c.withData) ? 1 : 0;
        // A reply under key 77 with data is copied first, then refused by AdmitReply and given
        // back: one allocation, one free. The live frame refused with EVR_NO_STREAM counts 0,
        // since admission comes before the copy.
        EXPECT_EQ(after.allocs - before.allocs, copies);
        EXPECT_EQ(after.frees - before.frees, copies);
        EXPECT_EQ(after.live, 0);
        // Releasing a buffer that nobody holds must not leave an entry behind either.
        EXPECT_EQ(core.m_References.Size(), 0u);
    }
    EXPECT_EQ(Watched().doubleFrees, 0);
}

TEST_F(Posting, ThePosterMayReuseItsBufferAtOnce) {
    PluginSpec spec;
    spec.id = 1;
    spec.wantsWrite = true;
    Add(0, spec);
    char buffer[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(Post(Event(0x50, EVT_LOG, 0, buffer, 4)), EVR_OK);
    // The record is still waiting at this point, so a queue that kept the caller's pointer would
    // deliver "zzzz".
    std::memset(buffer, 'z', sizeof buffer);
    core.ProcessEvents();
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, "abcd");
}

// The class is tested before the source, so source 0 does not turn a release into a request; it is
// passed to Decrement as the holder's ID.
TEST_F(Posting, ReleaseWithSourceZeroIsAReleaseForHolderZero) {
    PluginSpec zero; // a plugin whose ID is 0 keeps what it gets
    zero.id = 0;
    zero.wantsWrite = true;
    Add(0, zero);
    g_Slots[0].keep = true;
    // "kept!" is five characters and its terminator, hence 6.
    WatchLength(6);
    ASSERT_EQ(Post(Event(0x50, EVT_LOG, 0, "kept!", 6)), EVR_OK);
    core.ProcessEvents();
    ASSERT_EQ(Calls().size(), 1u);
    void* kept = Calls()[0].data;
    EXPECT_EQ(Watched().frees, 0);
    EXPECT_EQ(core.m_References.Size(), 1u);

    // A release is found by its data pointer and source alone, so length 0 does no harm. The last
    // holder's release retires the payload on the posting thread, and the free shows without
    // another ProcessEvents.
    ASSERT_EQ(Post(Event(0, EVT_RELEASE, 0, kept, 0)), EVR_OK);
    EXPECT_EQ(Watched().frees, 1);
    EXPECT_EQ(core.m_References.Size(), 0u);
}

TEST_F(Posting, ReleaseByANonHolderFreesNothingWhileOthersHold) {
    PluginSpec keeper;
    keeper.id = 7;
    keeper.wantsWrite = true;
    Add(0, keeper);
    g_Slots[0].keep = true;
    WatchLength(3);
    ASSERT_EQ(Post(Event(0x50, EVT_LOG, 0, "abc", 3)), EVR_OK);
    core.ProcessEvents();
    void* kept = Calls().at(0).data;
    // EVR_OK does not mean that something was freed: sources 8 and 0 get it too, though only 7
    // holds the buffer.
    ASSERT_EQ(Post(Event(8, EVT_RELEASE, 0, kept, 0)), EVR_OK);
    ASSERT_EQ(Post(Event(0, EVT_RELEASE, 0, kept, 0)), EVR_OK);
    EXPECT_EQ(Watched().frees, 0);
    ASSERT_EQ(Post(Event(7, EVT_RELEASE, 0, kept, 0)), EVR_OK);
    EXPECT_EQ(Watched().frees, 1);
}

TEST_F(Posting, BlockAndUnblockOfReplyKeys) {
    auto blocked = [&](uint32_t key) {
        CMutexLock lock(core.m_ReadMutex);
        return core.m_BlockedKeys.count(key) != 0;
    };
    ASSERT_EQ(Post(Event(0, EVT_BLOCK_REPLY, 0, nullptr, 0, 42)), EVR_OK);
    // Blocks do not add up. Erasing the key undoes both at once, so the single request further
    // down is enough.
    ASSERT_EQ(Post(Event(0, EVT_BLOCK_REPLY, 0, nullptr, 0, 42)), EVR_OK);
    EXPECT_TRUE(blocked(42));
    // Another key's request leaves it; a request with classes 0 lifts it.
    ASSERT_EQ(Post(Event(0, EVT_SUB1, 0, nullptr, 0, 43)), EVR_OK);
    EXPECT_TRUE(blocked(42));
    // StartRequest lifts the block before it looks at the classes, so a request that can start no
    // reader still unblocks its key.
    ASSERT_EQ(Post(Event(0, 0, 0, nullptr, 0, 42)), EVR_OK);
    EXPECT_FALSE(blocked(42));
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(Posting, BroadcastsAndLogLinesFromTheCore) {
    // Shows that broadcasts pass by the masks, while the alarm and the log lines reach only the
    // plugin that subscribed.
    PluginSpec maskless; // no subscription at all, takes Write
    maskless.id = 1;
    maskless.wantsWrite = true;
    Add(0, maskless);
    PluginSpec logger; // log lines and alarms
    logger.id = 2;
    logger.wantsWrite = true;
    logger.masks[2] = 0x02000010;
    logger.masks[6] = 0x02000002;
    Add(1, logger);

    TiXmlDocument doc;
    // LinkEndChild hands the node to the document, which deletes it.
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Rook");
    root->SetAttribute("Delta", 0);
    doc.LinkEndChild(root);
    core.BroadcastXML(doc, EVT_BROADCAST);
    core.BroadcastXML(doc, EVT_ALARM);
    core.BroadcastXML(TiXmlDocument(), EVT_BROADCAST);
    core.Log("line one");
    core.Log("");
    // Three characters but five bytes in UTF-8; the plugin must get the bytes, and a length that
    // counts them.
    core.Log(wxString::FromUTF8("\xc3\xa9t\xc3\xa9"));
    core.ProcessEvents();

    struct Expect {
        int slot, route;
        uint32_t classes, type;
        std::string bytes;
    };
    const std::string printed = "<?xml ?><Rook Delta=\"0\" />";
    // In posting order, and by slot within one event. Two broadcasts to two plugins, one alarm and
    // three log lines make 2 * 2 + 1 + 3 = 8 calls.
    const std::vector<Expect> expected = {
        {0, kBroadcast, 0, 0, printed},
        {1, kBroadcast, 0, 0, printed},
        {1, kWrite, EVT_ALARM, EVT_TYPE_XML, printed},
        {0, kBroadcast, 0, 0, ""},
        {1, kBroadcast, 0, 0, ""},
        {1, kWrite, EVT_LOG, EVT_TYPE_TEXT, "line one"},
        {1, kWrite, EVT_LOG, EVT_TYPE_TEXT, ""},
        {1, kWrite, EVT_LOG, EVT_TYPE_TEXT, "\xc3\xa9t\xc3\xa9"},
    };
    const auto calls = Calls();
    // Must stop the test on a mismatch, because the loop indexes expected by the number of calls.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].slot, expected[i].slot);
        EXPECT_EQ(calls[i].route, expected[i].route);
        EXPECT_EQ(calls[i].bytes, expected[i].bytes);
        EXPECT_EQ(calls[i].length, expected[i].bytes.size());
        if (expected[i].bytes.empty()) {
            EXPECT_EQ(calls[i].data, nullptr);
        }
        // The zeros in the broadcast rows are fillers; source, classes and type are compared for
        // Write calls only.
        if (calls[i].route == kWrite) {
            EXPECT_EQ(calls[i].sourceId, PLUGIN_ID_CORE);
            EXPECT_EQ(calls[i].classes, expected[i].classes);
            EXPECT_EQ(calls[i].type, expected[i].type);
        }
    }
}

} // namespace
