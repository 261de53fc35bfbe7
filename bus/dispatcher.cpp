// Event dispatch: the dispatcher thread's loop, the drain of the event queue
// and the delivery of each event to the plugins (dispatcher thread), its
// start (main thread; its stop is host/shutdown.cpp), and payload
// retirement (any thread).
#include "bus/dispatcher.h"

#include "bus/eventbus.h"
#include "bus/parms.h"
#include "threads/spin.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <vector>
#include <wx/log.h>

namespace {

// How long the dispatcher looks for a post before it sleeps: about the cost
// of a wake, short enough not to burn a core between sparse events.
constexpr uint64_t kSpinNs = 5000;
// Posts sparser than this (a sleep this long, after a spin that found
// nothing) are not spun for until they come closer again.
constexpr uint64_t kSparseNs = 10 * kSpinNs;

enum class Route { None, Broadcast, Forced, Write };

Route ChooseRoute(const _EventParmsIn& event, uint32_t key, const PLUGININFO& plugin) {
    if ((event.classes & EVT_BROADCAST) != 0 && plugin.loadOut.id != event.sourceId)
        return Route::Broadcast;
    if ((event.classes & EVT_FORCED) != 0)
        return Route::Forced;
    if (plugin.loadOut.wantsWriteEvents != 0 &&
        ox::MatchesMasks(event.classes, key, plugin.loadOut.masks))
        return Route::Write;
    return Route::None;
}

// Calls IOCTL with code 2 or 3; true when the plugin keeps the payload.
bool Notify(const PLUGININFO& plugin, const _EventParmsIn& event, uint32_t code) {
    _IOCTLParmsIn in = ox::MakeParms<_IOCTLParmsIn>();
    in.code = code;
    in.argSize = 16;
    in.argVersion = 1;
    in.length = event.length;
    in.data = event.data;
    _IOCTLParmsOut out = ox::MakeParms<_IOCTLParmsOut>();
    out.code = code;
    out.resSize = 8;
    out.resVersion = 1;
    plugin.ioctl(&in, &out);
    return out.keep != 0;
}

// Calls Write with a fresh copy of the event's block (a plugin may scribble
// on its own); true when the plugin keeps the payload. Not inlined: the
// copy is then one block copy from memory, where the inlined one had the
// compiler rebuild the block from registers for every receiver and stall
// on reading back what it had just stored.
[[gnu::noinline]] bool Write(const PLUGININFO& plugin, const _WriteParmsIn& block) {
    _WriteParmsIn in;
    std::memcpy(&in, &block, sizeof in);
    _WriteParmsOut out = ox::MakeParms<_WriteParmsOut>();
    plugin.write(&in, &out);
    return out.keep != 0;
}

struct CReceiver {
    const PLUGININFO* plugin;
    Route route;
    uint32_t what; // for the call watch
    bool kept;
};

// The receivers of the last event routed in one drain, for the next event
// of the same class, type and (for a broadcast) source: the plugin list
// does not change while the dispatcher drains.
struct CRouteMemo {
    bool valid = false;
    uint32_t classes = 0, type = 0, sourceId = 0;

    bool Same(const _EventParmsIn& event) const {
        return valid && event.classes == classes && event.type == type &&
               ((classes & EVT_BROADCAST) == 0 || event.sourceId == sourceId);
    }
};

bool DeliverEvent(CEventBus& core, CCallWatch& watch, const _EventParmsIn& event, CRouteMemo& memo);

} // namespace

void EventHandlerThread::execute() {
    // Set before the dispatcher starts; the object outlives it.
    pt::trigger* trigger = m_pCore->Trigger();
    CPostedEvents& queue = m_pCore->Posted();
    bool spin = true;
    for (;;) {
        // Read before the drain, so a stop signalled during it (after its
        // last-drain count was set) still gets a drain of its own. What was
        // queued before the dispatcher started is delivered first.
        const bool last = get_signaled();
        if (!m_pCore->DrainEvents(m_Watch) || last)
            return;
        // A post that comes within a wake's cost is taken without sleeping.
        if (spin && pt::SpinFor([&] { return queue.Posted() || get_signaled(); }, kSpinNs))
            continue;
        // Posts wake the dispatcher only once it said it will sleep; the
        // trigger remembers a wake given before the wait, as does the stop's.
        if (queue.Sleep()) {
            const uint64_t asleep = ox::MonotonicNs();
            trigger->wait();
            // Between sparse posts the spin finds nothing and only burns CPU.
            spin = ox::MonotonicNs() - asleep < kSparseNs;
        }
        queue.Awake();
    }
}

void CEventBus::ProcessEvents() {
    CCallWatch unwatched;
    DrainEvents(unwatched);
}

bool CEventBus::DrainEvents(CCallWatch& watch) {
    CRouteMemo memo;
    CMutexLock lock(m_QueueMutex);
    while (m_LastDrainLeft != 0 && !m_Events.empty()) {
        if (m_LastDrainLeft != SIZE_MAX)
            --m_LastDrainLeft;
        CPayloadBlock* block = m_Events.pop_front();
        lock.Unlock();

        const _EventParmsIn event = block->Record();
        // A record without payload was all its block carried.
        if (event.data == nullptr)
            m_Payloads.Give(block);
        if (!DeliverEvent(*this, watch, event, memo))
            return false;

        lock.Lock();
    }
    return true;
}

namespace {

// False when the stop gave up on the dispatcher in a call: nothing of the
// core is touched after it, and the payload stays with the plugin inside.
bool DeliverEvent(CEventBus& core, CCallWatch& watch, const _EventParmsIn& event,
                  CRouteMemo& memo) {
    // Dispatcher thread only; kept between events so delivery allocates
    // nothing once they have grown to the plugin count.
    thread_local std::vector<CReceiver> receivers;
    thread_local std::vector<unsigned long> holders;
    char* payload = static_cast<char*>(event.data);
    if (!memo.Same(event)) {
        const uint32_t key = ox::DispatchKey(event.type);
        receivers.clear();
        for (const PLUGININFO& plugin : core.Plugins()) {
            if (plugin.library == nullptr)
                continue;
            const Route route = ChooseRoute(event, key, plugin);
            // A plugin lacking the entry point of its route is skipped.
            if (route == Route::None || (route == Route::Write ? !plugin.write : !plugin.ioctl))
                continue;
            const uint32_t entry = route == Route::Broadcast ? CCallWatch::kBroadcast
                                   : route == Route::Forced  ? CCallWatch::kForced
                                                             : CCallWatch::kWrite;
            receivers.push_back(
                {&plugin, route, CCallWatch::What(&plugin - core.Plugins().data(), entry), false});
        }
        memo = {true, event.classes, event.type, event.sourceId};
    }
    // The core's reference and every receiver's, taken before the first
    // call: a receiver that releases early from another thread cannot free
    // the payload under a later one. An event without payload has nothing
    // to count, and one nobody receives nothing to hand out.
    const bool counted = payload != nullptr && !receivers.empty();
    if (counted) {
        holders.clear();
        holders.push_back(core.CoreHolder());
        for (const CReceiver& r : receivers)
            holders.push_back(r.plugin->loadOut.id);
        core.References().IncrementAll(payload, holders.data(), holders.size());
    }
    _WriteParmsIn block{};
    block.size = sizeof block;
    block.version = 1;
    std::memcpy(&block.event, &event.length, sizeof block.event);
    bool anyKept = false;
    for (CReceiver& r : receivers) {
        watch.Enter(r.what);
        switch (r.route) {
        case Route::Broadcast: r.kept = Notify(*r.plugin, event, IOCTL_CODE_BROADCAST); break;
        case Route::Forced: r.kept = Notify(*r.plugin, event, IOCTL_CODE_FORCED); break;
        default: r.kept = Write(*r.plugin, block); break;
        }
        if (!watch.Leave())
            return false;
        anyKept = anyKept || r.kept;
    }
    if (!counted) {
        core.RetirePayload(payload);
        return true;
    }
    // Given back: the core's reference and those of the receivers that did
    // not keep the payload (all of them, the common case, as taken).
    if (anyKept) {
        holders.resize(1);
        for (const CReceiver& r : receivers)
            if (!r.kept)
                holders.push_back(r.plugin->loadOut.id);
    }
    if (core.References().DecrementAll(payload, holders.data(), holders.size()))
        core.RetirePayload(payload);
    return true;
}

} // namespace

void CEventBus::RetirePayload(char* payload) {
    if (payload == nullptr)
        return;
    WakeReaders(payload);
    m_Payloads.Give(CPayloadPool::BlockOf(payload));
}

void CEventBus::ChooseCoreHolder() {
    // A plugin with the core's ID would give back the dispatcher's reference
    // with its own, and a payload could be freed under later receivers. The
    // list does not change while the dispatcher runs, so choose it once.
    unsigned long holder = ox::kCoreHolder;
    auto taken = [this](unsigned long id) {
        for (const PLUGININFO& plugin : m_Plugins)
            if (plugin.library != nullptr && plugin.loadOut.id == id)
                return true;
        return false;
    };
    while (taken(holder))
        holder = (holder + 1) & 0xFFFFFFFFu;
    m_CoreHolder = holder;
}

bool CEventBus::InitEventHandler() {
    ChooseCoreHolder();
    {
        CMutexLock lock(m_QueueMutex);
        m_LastDrainLeft = SIZE_MAX;
    }
    // Before any dispatcher relies on it.
    pt::PrepareBarriers();
    auto* handler = new (std::nothrow) EventHandlerThread(this);
    bool started = handler != nullptr && Os().MayStartThread(ThreadRole::kDispatcher);
    if (started) {
        try {
            handler->start();
        } catch (...) {
            started = false;
        }
    }
    if (!started) {
        // Stop then finds no dispatcher to wait for, and frees what was
        // posted.
        delete handler;
        wxLogError("event dispatcher thread did not start; events stay queued until the stop");
        return true;
    }
    m_pEventHandler = handler;
    return true;
}
