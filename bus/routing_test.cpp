// Who receives a queued event and through which entry point, and the blocks
// the dispatcher builds for each call.
#include "busharness.h"

#include <cstring>
#include <map>

using namespace bustest;

namespace {

// Plugins of the routing table, by slot.
enum : int { kMaskless, kAlarmXml, kAlarmHigh, kNoWrite, kOpen, kCount };
// Indexed by slot. The route cases use these as source ids to make a plugin the poster; 0x999
// belongs to none of them.
constexpr uint32_t kIds[kCount] = {0x10, 0x20, 0x30, 0x40, 0x50};

// Five plugins chosen so that each rule of routing splits them differently: no masks, both bits of
// a key, one bit of it, everything without Write, and everything with Write.
class Routing : public BusTest {
protected:
    Routing() {
        PluginSpec maskless; // all masks 0
        maskless.id = kIds[kMaskless];
        maskless.wantsWrite = true;
        Add(kMaskless, maskless);

        PluginSpec alarmXml; // EVT_ALARM: both bits of the document key
        alarmXml.id = kIds[kAlarmXml];
        alarmXml.masks[2] = 0x02000010;
        alarmXml.wantsWrite = true;
        Add(kAlarmXml, alarmXml);

        PluginSpec alarmHigh; // EVT_ALARM: the high bit only
        alarmHigh.id = kIds[kAlarmHigh];
        // One bit short of the document key 0x02000010: a mask has to hold every bit of the key,
        // so documents pass this plugin by while a key of 0x02000000 reaches it.
        alarmHigh.masks[2] = 0x02000000;
        // The ninth mask, for the EVT_SUB8 case; no other plugin with a partial mask has it set.
        alarmHigh.masks[8] = 0x7;
        alarmHigh.wantsWrite = true;
        Add(kAlarmHigh, alarmHigh);

        PluginSpec noWrite; // matches everything, takes no Write
        noWrite.id = kIds[kNoWrite];
        for (auto& mask : noWrite.masks)
            mask = 0xFFFFFFFF;
        Add(kNoWrite, noWrite);

        PluginSpec open = noWrite; // matches everything
        // The copy brings the masks and the id of noWrite, so the id has to be replaced.
        open.id = kIds[kOpen];
        open.wantsWrite = true;
        Add(kOpen, open);
    }
};

// One posted event and the entry point expected for each slot, in the order of the slot enum.
struct RouteCase {
    const char* name;
    uint32_t sourceId, classes, type;
    int expected[kCount]; // per slot: kNone, kBroadcast, kForced, kWrite
};

// The key is the type without bit 31 and with bit 24 moved to bit 25: 0x81000010 gives 0x02000010,
// which kAlarmXml holds in full and kAlarmHigh does not. Type 0x80000000 gives 0, which even an
// empty mask holds. A broadcast goes to the other plugins whatever their masks; its source is left
// out or called by Write or IOCTL according to its own masks and flag.
const RouteCase kRouteCases[] = {
    {"broadcast from the core",
     PLUGIN_ID_CORE,
     EVT_BROADCAST,
     EVT_TYPE_XML,
     {kBroadcast, kBroadcast, kBroadcast, kBroadcast, kBroadcast}},
    {"broadcast from a plugin: the source only by Write",
     kIds[kOpen],
     EVT_BROADCAST | EVT_ALARM,
     EVT_TYPE_XML,
     {kBroadcast, kBroadcast, kBroadcast, kBroadcast, kWrite}},
    {"broadcast from a plugin that matches without Write",
     kIds[kNoWrite],
     EVT_BROADCAST | EVT_ALARM,
     EVT_TYPE_XML,
     {kBroadcast, kBroadcast, kBroadcast, kNone, kBroadcast}},
    {"broadcast from a plugin that does not match",
     kIds[kMaskless],
     EVT_BROADCAST | EVT_ALARM,
     EVT_TYPE_XML,
     {kNone, kBroadcast, kBroadcast, kBroadcast, kBroadcast}},
    {"forced alone",
     kIds[kAlarmXml],
     EVT_FORCED,
     0x12345678,
     {kForced, kForced, kForced, kForced, kForced}},
    {"forced with broadcast: the source gets code 3",
     kIds[kAlarmXml],
     EVT_FORCED | EVT_BROADCAST,
     EVT_TYPE_XML,
     {kBroadcast, kForced, kBroadcast, kBroadcast, kBroadcast}},
    {"type 0 matches every mask", 0x999, EVT_SUB1, 0, {kWrite, kWrite, kWrite, kNone, kWrite}},
    {"type 0x80000000 has the key 0",
     0x999,
     EVT_LOG,
     0x80000000,
     {kWrite, kWrite, kWrite, kNone, kWrite}},
    {"document under EVT_ALARM: masks with 0x02000000 and 0x10",
     PLUGIN_ID_CORE,
     EVT_ALARM,
     EVT_TYPE_XML,
     {kNone, kWrite, kNone, kNone, kWrite}},
    {"bit 24 of the type is bit 25 of the key",
     0x999,
     EVT_ALARM,
     0x01000000,
     {kNone, kWrite, kWrite, kNone, kWrite}},
    {"bit 31 of the type is dropped",
     0x999,
     EVT_ALARM,
     0x81000010,
     {kNone, kWrite, kNone, kNone, kWrite}},
    // Type 0x10, not a live frame: EVT_TYPE_LIVE would send it to admission.
    {"a mask is looked up per class: EVT_VIDEO's mask is 0",
     0x999,
     EVT_VIDEO,
     0x10,
     {kNone, kNone, kNone, kNone, kWrite}},
    {"one matching class of several is enough",
     0x999,
     EVT_VIDEO | EVT_ALARM,
     0x10,
     {kNone, kWrite, kNone, kNone, kWrite}},
    {"EVT_SUB8 uses the ninth mask", 0x999, EVT_SUB8, 0x7, {kNone, kNone, kWrite, kNone, kWrite}},
    {"block-reply class with a source: nobody",
     kIds[kOpen],
     EVT_BLOCK_REPLY,
     0,
     {kNone, kNone, kNone, kNone, kNone}},
    {"classes without meaning: nobody",
     kIds[kOpen],
     0x2000 | EVT_RELEASE,
     0,
     {kNone, kNone, kNone, kNone, kNone}},
};

TEST_F(Routing, TableOfRules) {
    const char text[] = "payload";
    // 8 bytes, the closing zero included; the payload is posted and compared with that same
    // length.
    WatchLength(sizeof text);
    for (const RouteCase& c : kRouteCases) {
        SCOPED_TRACE(c.name);
        ResetCalls();
        // The counts run on from case to case, so each case is judged by the difference.
        const WatchCounts before = Watched();
        ASSERT_EQ(Post(Event(c.sourceId, c.classes, c.type, text, sizeof text)), EVR_OK);
        // No dispatcher thread is started in these tests. The queued event is delivered before
        // this returns, so the calls can be read right after it.
        core.ProcessEvents();
        std::map<int, int> seen;
        for (const Call& call : Calls()) {
            // Checked before the assignment below, which would hide a second call by overwriting
            // the first.
            EXPECT_EQ(seen.count(call.slot), 0u) << "slot " << call.slot << " called twice";
            seen[call.slot] = call.route;
            EXPECT_EQ(call.bytes, std::string(text, sizeof text));
        }
        for (int slot = 0; slot < kCount; ++slot)
            EXPECT_EQ(seen.count(slot) ? seen[slot] : kNone, c.expected[slot]) << "slot " << slot;
        // Delivered or not, the copy is gone after the delivery.
        const WatchCounts after = Watched();
        // One copy serves all receivers: the first case makes five calls and still shows one
        // allocation.
        EXPECT_EQ(after.allocs - before.allocs, 1);
        EXPECT_EQ(after.frees - before.frees, 1);
        EXPECT_EQ(core.m_References.Size(), 0u);
    }
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(Watched().doubleFrees, 0);
}

// The copy a receiver gets starts on 16 bytes whatever the poster's buffer
// was aligned to, and holds its bytes.
TEST_F(Routing, PayloadCopiesAreAlignedToSixteenBytes) {
    // Aligned to 64, so adding offset gives every possible position within 64 bytes. The furthest
    // byte read is at 63 + 1500 - 1 = 1562, well inside the 2112.
    alignas(64) char buffer[64 + 2048];
    // As 7 is odd, the pattern repeats only after 256 bytes, so a copy shifted by fewer bytes does
    // not compare equal.
    for (size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = static_cast<char>(i * 7);
    for (size_t length : {size_t{1}, size_t{40}, size_t{1500}}) {
        for (size_t offset = 0; offset < 64; ++offset) {
            ResetCalls();
            ASSERT_EQ(Post(Event(kIds[kOpen], EVT_BROADCAST, 0, buffer + offset,
                                 static_cast<uint32_t>(length))),
                      EVR_OK);
            core.ProcessEvents();
            const std::vector<Call> calls = Calls();
            // Without a call the loop below would check nothing and pass.
            ASSERT_FALSE(calls.empty());
            for (const Call& call : calls) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(call.data) % 16, 0u)
                    << "length " << length << ", source at 64n+" << offset;
                EXPECT_EQ(call.bytes, std::string(buffer + offset, length));
            }
        }
    }
}

// The list order is the order of the Add calls in the fixture. The core as source is no plugin, so
// the broadcast leaves nobody out.
TEST_F(Routing, PluginsAreCalledInListOrder) {
    ASSERT_EQ(Post(Event(PLUGIN_ID_CORE, EVT_BROADCAST, 0)), EVR_OK);
    core.ProcessEvents();
    std::vector<int> order;
    for (const Call& call : Calls())
        order.push_back(call.slot);
    EXPECT_EQ(order, (std::vector<int>{kMaskless, kAlarmXml, kAlarmHigh, kNoWrite, kOpen}));
}

TEST_F(Routing, BlocksOfAnIoctlNotification) {
    const char text[] = "abc";
    // Length 3 leaves out the closing zero. EVT_FORCED does not look at masks, so kMaskless is as
    // good a receiver as any other.
    ASSERT_EQ(Post(Event(PLUGIN_ID_CORE, EVT_FORCED, 0, text, 3)), EVR_OK);
    core.ProcessEvents();
    const auto calls = CallsOf(kMaskless);
    ASSERT_EQ(calls.size(), 1u);
    const _IOCTLParmsIn& in = calls[0].ioctlIn;
    EXPECT_EQ(in.size, sizeof(_IOCTLParmsIn));
    EXPECT_EQ(in.version, 1u);
    EXPECT_EQ(in.code, IOCTL_CODE_FORCED);
    EXPECT_EQ(in.argSize, 16u);
    EXPECT_EQ(in.argVersion, 1u);
    EXPECT_EQ(in.length, 3u);
    EXPECT_NE(in.data, static_cast<const void*>(text)) << "the core's copy, not the poster's";
    const _IOCTLParmsOut& out = calls[0].ioctlOut;
    // Written as a number, unlike in.size above, so a change in the size that plugins are told
    // shows up here.
    EXPECT_EQ(out.size, 28u);
    EXPECT_EQ(out.version, 1u);
    EXPECT_EQ(out.code, IOCTL_CODE_FORCED);
    EXPECT_EQ(out.reserved, 0u);
    // A plugin that leaves the block as it came therefore keeps nothing.
    EXPECT_EQ(out.keep, 0u);
    EXPECT_EQ(out.resSize, 8u);
    EXPECT_EQ(out.resVersion, 1u);
}

TEST_F(Routing, WriteCarriesTheRecordFromLengthOnUnchanged) {
    const char text[] = "frame";
    _EventParmsIn event = Event(0x999, EVT_ALARM, EVT_TYPE_XML, text, 5);
    // Starts at 1 and differs from one byte to the next, so a detail left at zero or copied with a
    // shift would be noticed.
    for (int i = 0; i < EVT_DETAIL_SIZE; ++i)
        event.detail.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(Post(event), EVR_OK);
    core.ProcessEvents();
    const auto calls = CallsOf(kAlarmXml);
    ASSERT_EQ(calls.size(), 1u);
    const _WriteParmsIn& in = calls[0].writeIn;
    EXPECT_EQ(in.size, sizeof(_WriteParmsIn));
    EXPECT_EQ(in.version, 1u);
    EXPECT_EQ(in.reserved, 0u);
    EXPECT_EQ(in.async, 0u);
    EXPECT_EQ(in.event.length, 5u);
    EXPECT_EQ(calls[0].bytes, "frame");
    EXPECT_EQ(in.event.sourceId, 0x999u);
    EXPECT_EQ(in.event.replyKey, 0u);
    EXPECT_EQ(in.event.classes, EVT_ALARM);
    EXPECT_EQ(in.event.type, EVT_TYPE_XML);
    // Compares the whole detail, whichever of its forms an event type uses.
    EXPECT_EQ(std::memcmp(&in.event.detail, &event.detail, sizeof event.detail), 0);
    const _WriteParmsOut& out = calls[0].writeOut;
    EXPECT_EQ(out.size, 24u);
    EXPECT_EQ(out.version, 1u);
    // The OR is 0 only if all three words are.
    EXPECT_EQ(out.reserved[0] | out.reserved[1] | out.reserved[2], 0u);
    EXPECT_EQ(out.keep, 0u);
}

TEST_F(Routing, EventWithoutPayloadTakesNoReferences) {
    // Starts at a count the delivery cannot produce, so a handler that did not run fails the last
    // check instead of passing as 0.
    std::atomic<size_t> during{99};
    g_Slots[kOpen].onCall = [&](const Call&) { during = core.m_References.Size(); };
    ASSERT_EQ(Post(Event(0x999, EVT_ALARM, 0)), EVR_OK);
    core.ProcessEvents();
    const auto calls = CallsOf(kOpen);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, 0u);
    EXPECT_EQ(calls[0].data, nullptr);
    EXPECT_EQ(during.load(), 0u);
}

// Every receiver's reference is taken with the core's before the first call
// and given back after the last, unless it kept the payload.
TEST_F(Routing, ReceiversHoldReferencesForTheWholeDelivery) {
    const char text[] = "x";
    // Both start at 0, which differs from the 3 expected, so a handler that was not called is
    // noticed.
    std::atomic<size_t> first{0}, second{0};
    g_Slots[kAlarmXml].onCall = [&](const Call&) { first = core.m_References.Size(); };
    // kOpen comes after kAlarmXml in the list. Still seeing 3 here shows that the first receiver's
    // reference was not given back when its call returned.
    g_Slots[kOpen].onCall = [&](const Call&) { second = core.m_References.Size(); };
    // Makes kOpen hold on to the payload, so the end of the delivery takes back two of the three
    // references and leaves one.
    g_Slots[kOpen].keep = true;
    ASSERT_EQ(Post(Event(0x999, EVT_ALARM, EVT_TYPE_XML, text, 1)), EVR_OK);
    core.ProcessEvents();
    ASSERT_EQ(CallsOf(kAlarmXml).size(), 1u);
    const auto kept = CallsOf(kOpen);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(first.load(), 3u) << "the core's and both receivers'";
    EXPECT_EQ(second.load(), 3u);
    EXPECT_EQ(core.m_References.Size(), 1u) << "the keeper's alone";
    // The release names the holder by its source id and the buffer by the core's copy, not by
    // text, which was never recorded. It takes effect within Post, with no ProcessEvents needed.
    Post(Event(kIds[kOpen], EVT_RELEASE, 0, kept[0].data, 0));
    EXPECT_EQ(core.m_References.Size(), 0u);
}

TEST_F(Routing, MissingEntryPointsAndLibrariesAreSkipped) {
    // Drops the fixture's five plugins; the slots 0 to 3 below are plain numbers and not those of
    // the enum.
    core.m_Plugins.clear();
    PluginSpec noIoctl;
    noIoctl.id = 1;
    noIoctl.hasIoctl = false;
    noIoctl.wantsWrite = true;
    Add(0, noIoctl);
    PluginSpec noWrite;
    noWrite.id = 2;
    noWrite.hasWrite = false;
    noWrite.wantsWrite = true;
    Add(1, noWrite);
    PluginSpec unloaded;
    unloaded.id = 3;
    unloaded.wantsWrite = true;
    Add(2, unloaded);
    // Has to come before the next Add, while back() is still the unloaded plugin.
    core.m_Plugins.back().library = nullptr;
    PluginSpec complete;
    complete.id = 4;
    complete.wantsWrite = true;
    Add(3, complete);

    ASSERT_EQ(Post(Event(PLUGIN_ID_CORE, EVT_BROADCAST, 0)), EVR_OK);
    // Type 0 matches these plugins although they have no masks set, so only a missing entry point
    // or library can keep a Write away.
    ASSERT_EQ(Post(Event(PLUGIN_ID_CORE, EVT_LOG, 0)), EVR_OK);
    core.ProcessEvents();
    std::vector<std::pair<int, int>> got;
    for (const Call& call : Calls())
        got.emplace_back(call.slot, call.route);
    // The first event goes through the whole list before the second begins. A plugin lacking one
    // entry point is still called through the other: slot 1 gets the broadcast, slot 0 the Write,
    // and slot 2, without a library, neither.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{
                       {1, kBroadcast}, {3, kBroadcast}, {0, kWrite}, {3, kWrite}}));
}

} // namespace
