// Test harness for the event bus: a real core with plugin records whose
// entry points are functions of the test, a recorder of every call they
// receive, and a watch on the payload copies the core allocates and frees.
#pragma once

#include "host/dvrcore.h"
#include "payloadwatch.h"
#include "testsupport.h"
#include "threads/pt.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace bustest {

// How a plugin received an event: IOCTL code 2 or 3, Write, or Read.
enum Route : int { kNone = 0, kBroadcast = 2, kForced = 3, kWrite = 5, kRead = 4 };

struct Call {
    int slot = -1;
    uint32_t plugin = 0; // the slot's plugin ID
    int route = kNone;
    _IOCTLParmsIn ioctlIn{};
    _IOCTLParmsOut ioctlOut{}; // as the core filled it, before the plugin
    _WriteParmsIn writeIn{};
    _WriteParmsOut writeOut{};
    _ReadParmsIn readIn{};
    uint32_t length = 0;
    void* data = nullptr;
    uint32_t sourceId = 0; // Write only
    uint32_t classes = 0;  // Write only
    uint32_t type = 0;     // Write only
    uint32_t replyKey = 0; // Write and Read
    std::string bytes;     // the payload as seen during the call
};

// One test plugin. Behaviour is set by the test before the core runs it.
struct Slot {
    uint32_t id = 0;
    std::atomic<bool> keep{false}; // set keep on every delivery
    // Called inside the entry point, after recording (any thread).
    std::function<void(const Call&)> onCall;
};

constexpr int kSlots = 20;
extern Slot g_Slots[kSlots];

// Every call received since the last Reset, in order.
std::vector<Call> Calls();
std::vector<Call> CallsOf(int slot);
size_t CallCount();
void ResetCalls();

struct PluginSpec {
    uint32_t id = 0;
    uint32_t masks[PLUGIN_MASKS] = {};
    bool wantsWrite = false;
    bool wantsReader = false;
    bool hasIoctl = true;
    bool hasWrite = true;
    bool hasRead = true;
};
// A record for slot whose library is a dummy never dereferenced.
PLUGININFO MakePlugin(int slot, const PluginSpec& spec);

// The payload watch (payloadwatch.h) of single lengths, counted together.
using vdztest::WatchCounts;
inline void WatchLength(size_t length) { vdztest::WatchAlso({length, 1}); }
inline void ClearWatch() { vdztest::Watch({}); }
inline WatchCounts Watched() { return vdztest::WatchedAll(); }

using vdztest::Event;
using vdztest::Post;

// Waits on a trigger on another thread: true when it fired. A negative
// answer waits briefly and then unblocks the waiter itself.
bool TriggerFires(pt::trigger* trigger, bool expected);

// A core as Start leaves it (a trigger), without loading anything. The
// plugin list is cleared before Stop, which therefore frees what is still
// queued and leaves no dummy library to close.
class BusTest : public ::testing::Test {
protected:
    BusTest();
    ~BusTest() override;
    void Add(int slot, const PluginSpec& spec);
    size_t Queued();
    pt::trigger* Trigger() { return core.m_pTrigger.load(); }

    dvrcore core;
};

} // namespace bustest
