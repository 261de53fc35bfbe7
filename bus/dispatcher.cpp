// Event dispatch: the dispatcher thread's loop, the drain of the event queue
// and the delivery of each event to the plugins (dispatcher thread), its
// start and stop (main thread), and payload retirement (any thread).
#include "bus/dispatcher.h"

#include "host/dvrcore.h"
#include "host/parms.h"

#include <cstdlib>
#include <cstring>

namespace {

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

// Calls Write; true when the plugin keeps the payload.
bool Write(const PLUGININFO& plugin, const _EventParmsIn& event) {
    _WriteParmsIn in = ox::MakeParms<_WriteParmsIn>();
    std::memcpy(&in.event, &event.length, sizeof in.event);
    _WriteParmsOut out = ox::MakeParms<_WriteParmsOut>();
    plugin.write(&in, &out);
    return out.keep != 0;
}

} // namespace

void EventHandlerThread::execute() {
    // Set before the dispatcher starts; the object outlives it. Even when
    // signalled before it first ran, the dispatcher makes its last drain:
    // the trigger remembers the posts, so the inventory and everything
    // queued during start-up are still delivered by a stop right after it.
    pt::trigger* trigger = m_pCore->m_pTrigger.load();
    do {
        trigger->wait();
        m_pCore->ProcessEvents();
    } while (!get_signaled());
}

void dvrcore::ProcessEvents() {
    CMutexLock lock(m_QueueMutex);
    while (!m_Events.empty() && m_LastDrainLeft != 0) {
        if (m_LastDrainLeft != SIZE_MAX)
            --m_LastDrainLeft;
        const _EventParmsIn event = m_Events.front();
        m_Events.pop_front();
        lock.Unlock();

        char* payload = static_cast<char*>(event.data);
        const uint32_t key = ox::DispatchKey(event.type);
        // Held across every call, so a receiver that releases early from
        // another thread cannot free the payload under a later receiver.
        const unsigned long coreHolder = m_CoreHolder.load();
        m_References.Increment(payload, coreHolder);
        for (size_t i = 0; i < m_Plugins.size(); ++i) {
            const PLUGININFO& plugin = m_Plugins[i];
            if (plugin.library == nullptr)
                continue;
            const Route route = ChooseRoute(event, key, plugin);
            // A plugin lacking the entry point of its route is skipped.
            if (route == Route::None || (route == Route::Write ? !plugin.write : !plugin.ioctl))
                continue;
            const unsigned long holder = plugin.loadOut.id;
            m_References.Increment(payload, holder);
            bool keep = false;
            switch (route) {
            case Route::Broadcast: keep = Notify(plugin, event, IOCTL_CODE_BROADCAST); break;
            case Route::Forced: keep = Notify(plugin, event, IOCTL_CODE_FORCED); break;
            default: keep = Write(plugin, event); break;
            }
            if (!keep)
                m_References.Decrement(payload, holder);
        }
        if (m_References.Decrement(payload, coreHolder))
            RetirePayload(payload);

        lock.Lock();
    }
}

void dvrcore::RetirePayload(char* payload) {
    if (payload == nullptr)
        return;
    WakeReaders(payload);
    Os().Free(payload);
}

void dvrcore::ChooseCoreHolder() {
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

bool dvrcore::InitEventHandler() {
    ChooseCoreHolder();
    {
        CMutexLock lock(m_QueueMutex);
        m_LastDrainLeft = SIZE_MAX;
    }
    m_pEventHandler = new EventHandlerThread(this);
    m_pEventHandler->start();
    return true;
}

bool dvrcore::CleanupEventHandler() {
    if (m_pEventHandler == nullptr)
        return true;
    {
        // The last drain delivers what is queued now. Plugins that keep
        // posting could otherwise hold it, and the stop, for ever; what they
        // post from here on is freed by Stop.
        CMutexLock lock(m_QueueMutex);
        m_LastDrainLeft = m_Events.size();
    }
    m_pEventHandler->signal();
    // Wakes a waiting dispatcher for its last drain.
    if (pt::trigger* trigger = m_pTrigger.load())
        trigger->post();
    while (!m_pEventHandler->get_finished())
        pt::psleep(100);
    delete m_pEventHandler;
    m_pEventHandler = nullptr;
    return true;
}
