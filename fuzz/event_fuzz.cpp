// libFuzzer target: event records as plugins hand them to FlatPluginEvent,
// any classes, type, replyKey, sourceId and keyFrame, with a payload length
// inside a real buffer, on a core whose plugin list holds test receivers.
// Each input is a run of operations on a fresh core; queued events are
// dispatched on this thread. Receivers check every payload and keep some;
// what they keep is released at the end, and then nothing may be left: no
// reference, no queued event, no thread, no payload copy (LeakSanitizer).
//
// One operation: classes, type, replyKey, source (u32 each), keyFrame,
// flags (u8 each), length (u16), then up to length payload bytes.
#include "host/dvrcore.h"
#include "threads/pt.h"
#include "threads/threadcount.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

enum : uint8_t {
    kSourceIsPlugin = 1, // source: one of the receivers' IDs
    kNoSource = 2,       // source 0
    kNullData = 4,
    kKeptData = 8,  // data: a payload a receiver kept (for releases)
    kOddData = 16,  // data: the type word taken as an address
    kDispatch = 32, // dispatch after the operation
    kKeep = 64,     // receivers keep what they get from now on
};

struct COp {
    uint32_t classes, type, replyKey, source;
    uint8_t keyFrame, flags;
    uint16_t length;
};
static_assert(sizeof(COp) == 20);

// The receivers' shared state for one input.
struct CRun {
    std::mutex mutex;
    std::set<std::string> posted;                 // payloads accepted, guarded by mutex
    std::vector<std::pair<uint32_t, void*>> kept; // (holder, payload), guarded by mutex
    bool keep = false;                            // guarded by mutex
};
CRun* g_pRun = nullptr;

constexpr uint32_t kIds[] = {0x10, 0x20, 0x60000, 0x80000000};
constexpr int kPlugins = 4;

void Check(const void* data, uint32_t length) {
    if ((data == nullptr) != (length == 0))
        std::abort();
    if (data == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_pRun->mutex);
    if (g_pRun->posted.count(std::string(static_cast<const char*>(data), length)) == 0)
        std::abort(); // a payload nobody posted, or a damaged one
}

bool Keep(uint32_t id, void* data) {
    std::lock_guard<std::mutex> lock(g_pRun->mutex);
    if (!g_pRun->keep || data == nullptr)
        return false;
    g_pRun->kept.emplace_back(id, data);
    return true;
}

void Accepted(const void* data, uint32_t length) {
    if (data == nullptr || length == 0)
        return;
    std::lock_guard<std::mutex> lock(g_pRun->mutex);
    g_pRun->posted.emplace(static_cast<const char*>(data), length);
}

int Post(uint32_t source, uint32_t classes, uint32_t type, void* data, uint32_t length,
         uint32_t replyKey, uint8_t keyFrame = 0) {
    _EventParmsIn in;
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.length = length;
    in.data = data;
    in.sourceId = source;
    in.replyKey = replyKey;
    in.classes = classes;
    in.type = type;
    in.detail.video.keyFrame = keyFrame;
    _EventParmsOut out{sizeof out, 1, 99};
    // Accepted before the call: the dispatcher may deliver it before we
    // see the result.
    if (source != 0 && classes != EVT_RELEASE)
        Accepted(data, length);
    if (FlatPluginEvent(&in, &out) != 0)
        std::abort();
    switch (out.result) {
    case EVR_OK:
    case EVR_REFUSED:
    case EVR_NO_STREAM:
    case EVR_STREAM_DROPPED:
    case EVR_THROTTLED: break;
    default: std::abort();
    }
    return out.result;
}

template <int N> int Ioctl(void* pin, void* pout) {
    auto* in = static_cast<_IOCTLParmsIn*>(pin);
    auto* out = static_cast<_IOCTLParmsOut*>(pout);
    if (in->code != 2 && in->code != 3)
        std::abort();
    Check(in->data, in->length);
    out->keep = Keep(kIds[N], in->data);
    return 0;
}

template <int N> int Write(void* pin, void* pout) {
    auto* in = static_cast<_WriteParmsIn*>(pin);
    auto* out = static_cast<_WriteParmsOut*>(pout);
    Check(in->event.data, in->event.length);
    out->keep = Keep(kIds[N], in->event.data);
    // A post from inside a delivery: queued behind this one.
    if (in->event.classes == EVT_SUB7 && in->event.sourceId != kIds[N]) {
        char text[] = "from inside Write";
        Post(kIds[N], EVT_SUB3, 0, text, sizeof text, 0);
    }
    return 0;
}

// A request's Read thread replies once with its copy, once without.
template <int N> int Read(void* pin, void*) {
    auto* in = static_cast<_ReadParmsIn*>(pin);
    if (in->replyKey == 0)
        return 0;
    if ((in->data == nullptr) != (in->length == 0))
        std::abort();
    Post(kIds[N], EVT_SUB3, 0, in->data, in->length, in->replyKey);
    Post(kIds[N], EVT_SUB3, 0, nullptr, 0, in->replyKey);
    return 0;
}

PLUGININFO Receiver(int n, PluginEntryFn ioctl, PluginEntryFn write, PluginEntryFn read,
                    std::shared_ptr<CThreadCount> threads) {
    PLUGININFO plugin;
    plugin.library = reinterpret_cast<wxDynamicLibrary*>(1); // never used
    plugin.ioctl = ioctl;
    plugin.write = write;
    plugin.read = read;
    plugin.loadOut.size = sizeof plugin.loadOut;
    plugin.loadOut.version = 1;
    plugin.loadOut.id = kIds[n];
    // Masks from everything to nothing, so that every route is taken.
    static constexpr uint32_t kMasks[kPlugins] = {0xFFFFFFFFu, 0x02000010u, 0, 0x00800000u};
    for (uint32_t& mask : plugin.loadOut.masks)
        mask = kMasks[n];
    plugin.loadOut.wantsWriteEvents = n != 1;
    plugin.loadOut.wantsAsyncReader = n != 2;
    plugin.threads = std::move(threads);
    return plugin;
}

void ReleaseKept() {
    std::vector<std::pair<uint32_t, void*>> kept;
    {
        std::lock_guard<std::mutex> lock(g_pRun->mutex);
        kept.swap(g_pRun->kept);
    }
    for (const auto& [holder, data] : kept)
        Post(holder, EVT_RELEASE, 0, data, 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    CRun run;
    g_pRun = &run;
    auto threads = std::make_shared<CThreadCount>();
    {
        dvrcore core(wxFileName("/nonexistent/vuDezova"));
        core.m_pTrigger = new pt::trigger(true, false);
        core.m_Plugins.push_back(Receiver(0, &Ioctl<0>, &Write<0>, &Read<0>, threads));
        core.m_Plugins.push_back(Receiver(1, &Ioctl<1>, &Write<1>, &Read<1>, threads));
        core.m_Plugins.push_back(Receiver(2, &Ioctl<2>, nullptr, nullptr, threads));
        core.m_Plugins.push_back(Receiver(3, &Ioctl<3>, &Write<3>, &Read<3>, threads));
        // As the dispatcher's start would, with one receiver claiming the core's ID.
        core.ChooseCoreHolder();

        std::vector<std::string> payloads; // the posters' buffers, alive to the end
        size_t at = 0;
        while (size - at >= sizeof(COp)) {
            COp op;
            std::memcpy(&op, bytes + at, sizeof op);
            at += sizeof op;
            const size_t length = std::min<size_t>(op.length, size - at);
            payloads.emplace_back(reinterpret_cast<const char*>(bytes + at), length);
            at += length;
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                run.keep = (op.flags & kKeep) != 0;
            }
            uint32_t source = op.source;
            if (op.flags & kSourceIsPlugin)
                source = kIds[op.source % kPlugins];
            else if (op.flags & kNoSource)
                source = 0;
            void* data = payloads.back().empty() ? nullptr : payloads.back().data();
            if (op.flags & kNullData)
                data = nullptr;
            // Releases name what the core gave out, or anything at all.
            if (op.flags & kKeptData) {
                std::lock_guard<std::mutex> lock(run.mutex);
                data = run.kept.empty() ? nullptr : run.kept[op.replyKey % run.kept.size()].second;
            } else if (op.flags & kOddData) {
                data = reinterpret_cast<void*>(static_cast<uintptr_t>(op.type));
            }
            if (op.classes == EVT_RELEASE) {
                Post(source, op.classes, op.type, data, static_cast<uint32_t>(length), op.replyKey);
            } else {
                // Anything but a release reads length bytes at data.
                if (data != nullptr && data != payloads.back().data())
                    data = payloads.back().empty() ? nullptr : payloads.back().data();
                Post(source, op.classes, op.type, data, static_cast<uint32_t>(length), op.replyKey,
                     op.keyFrame);
            }
            if (op.flags & kDispatch)
                core.ProcessEvents();
        }

        // Give everything back, and let the Read threads finish, replying.
        for (int round = 0; round < 5000; ++round) {
            core.ProcessEvents();
            ReleaseKept();
            core.ProcessEvents();
            if (threads->WaitIdle(1)) {
                CMutexLock lock(core.m_QueueMutex);
                if (core.m_Events.empty())
                    break;
            }
        }
        if (!threads->WaitIdle(10000))
            std::abort(); // a Read thread hangs
        core.ProcessEvents();
        ReleaseKept();
        core.ProcessEvents();
        if (core.m_References.Size() != 0)
            std::abort(); // a reference nobody will give back
        core.m_Plugins.clear();
        core.Stop();
    }
    g_pRun = nullptr;
    return 0;
}
