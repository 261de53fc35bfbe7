// Event posting: the one way in for every event, and the exported host
// callback. Runs on whatever thread posts, several at once, including the
// dispatcher from inside a plugin entry point.
#include "bus/coregate.h"
#include "bus/dispatcher.h"
#include "bus/eventbus.h"
#include "bus/parms.h"
#include "bus/pluginthread.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Wakes the dispatcher when it said it will sleep. Releases, blocks and
// requests give it nothing to do: a retired payload wakes its readers
// itself.
void CEventBus::WakeDispatcher() {
    // Null outside Start..Stop; the object itself lives as long as the core.
    if (pt::trigger* trigger = m_pTrigger.load())
        trigger->post();
}

int CEventBus::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
    if (in->classes == EVT_RELEASE) {
        char* payload = static_cast<char*>(in->data);
        bool hadHolders = false;
        // A buffer nobody holds was never ours to free, or is already gone;
        // and the dispatcher's own reference is given back by it alone.
        if (in->sourceId != m_CoreHolder.load() &&
            m_References.Decrement(payload, in->sourceId, &hadHolders) && hadHolders)
            RetirePayload(payload);
        out->result = EVR_OK;
    } else if (in->sourceId != PLUGIN_ID_NONE) {
        out->result = QueueEvent(*in);
    } else if (in->classes == EVT_BLOCK_REPLY) {
        BlockReplyKey(in->replyKey);
        out->result = EVR_OK;
    } else {
        StartRequest(*in);
        out->result = EVR_OK;
    }
    return 0;
}

// A post: copied, admitted and queued; EVR_OK or the refusal code.
int CEventBus::QueueEvent(const _EventParmsIn& posted) {
    _EventParmsIn event = posted;
    const bool live = ox::IsLiveVideo(event);
    if (live) {
        const int admitted = AdmitLiveFrame(event.sourceId, event.detail.video.keyFrame);
        if (admitted != EVR_OK)
            return admitted;
    }
    // One block: the queued record, and the payload copy when there is one.
    const bool copy = event.data != nullptr && event.length != 0;
    // Placed as the source rounded down to 16 bytes: plugins are promised
    // copies on 16 bytes, and a destination just behind its source's offset
    // copies as fast as one at it.
    const void* placement =
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(event.data) & ~uintptr_t{15});
    CPayloadBlock* block = m_Payloads.Take(copy ? event.length : 0, placement);
    if (block == nullptr) {
        // The stream must start again with a key frame.
        if (live)
            RemoveStream(event.sourceId);
        return EVR_NO_MEMORY;
    }
    char* payload = CPayloadPool::Payload(block);
    if (copy)
        std::memcpy(payload, event.data, event.length);
    else
        event.length = 0;
    event.data = payload;
    // A reply may wait here, with no lock held, for its reader's last payload.
    if (event.replyKey != 0 && AdmitReply(event.replyKey, payload) != EVR_OK) {
        m_Payloads.Give(block);
        return EVR_REFUSED;
    }
    block->SetRecord(event);
    if (m_Posted.Push(block))
        WakeDispatcher();
    return EVR_OK;
}

// A request: one Read thread per plugin that serves it.
void CEventBus::StartRequest(const _EventParmsIn& request) {
    UnblockReplyKey(request.replyKey);
    if ((request.classes & EVT_SUBSCRIBABLE) == 0)
        return;
    const uint32_t key = ox::RequestKey(request.type);
    // Held while the threads are launched, so loading or stopping cannot
    // change the list, nor close a library, under a launch.
    CMutexLock lock(m_PluginsMutex);
    for (size_t i = 0; i < m_Plugins.size(); ++i) {
        if (m_bClosing.load())
            return;
        const PLUGININFO& plugin = m_Plugins[i];
        if (plugin.library == nullptr || plugin.loadOut.wantsAsyncReader == 0 ||
            plugin.read == nullptr || !ox::MatchesMasks(request.classes, key, plugin.loadOut.masks))
            continue;
        _PIParmsIn in = ox::MakeParms<_PIParmsIn>();
        in.entry = PLUGIN_ENTRY_READ;
        in.parms.read = ox::MakeParms<_ReadParmsIn>();
        in.parms.read.async = 1;
        // A buffer with length 0 still gives each reader a private (empty)
        // copy; a length without a buffer gives none, so a reader never
        // sees a length without data.
        const bool payload = request.data != nullptr;
        in.parms.read.length = payload ? request.length : 0;
        in.parms.read.data = payload ? request.data : nullptr;
        in.parms.read.replyKey = request.replyKey;
        _PIParmsOut out = ox::MakeParms<_PIParmsOut>();
        out.entry = PLUGIN_ENTRY_READ;
        out.parms.read = ox::MakeParms<_ReadParmsOut>();
        // The thread copies both blocks and the payload before this returns.
        // One that cannot be created leaves that plugin unserved; the others
        // are still asked.
        PluginThread::Launch(this, plugin.read, &in, &out, plugin.threads);
    }
}

extern "C" __attribute__((visibility("default"))) int FlatPluginEvent(_EventParmsIn* in,
                                                                      _EventParmsOut* out) {
    // A thread that a stop abandoned may call after the core has gone.
    ox::CCoreCall call;
    if (call.core() == nullptr) {
        out->result = EVR_REFUSED;
        return 0;
    }
    // Nothing throws back into a plugin: a table of the core that cannot
    // grow refuses the post, as a payload that cannot be copied does.
    try {
        return call.core()->PluginEvent(in, out);
    } catch (...) {
        out->result = EVR_NO_MEMORY;
        return 0;
    }
}
