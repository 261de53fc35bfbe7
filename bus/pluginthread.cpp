// PluginThread and the core's starters and slot operations for the worker,
// asynchronous reader and asynchronous writer threads. The starters run on
// the main thread (worker) or the scheduler thread (reader), request threads
// are launched on the posting thread; the slot operations run on the main
// thread at stop.
#include "bus/pluginthread.h"

#include "bus/coregate.h"
#include "bus/eventbus.h"
#include "bus/parms.h"
#include "threads/threadcount.h"

#include <cstdlib>
#include <cstring>
#include <new>

PluginThread::PluginThread(CEventBus* core, PluginEntryFn entry, _PIParmsIn* in, _PIParmsOut* out,
                           std::shared_ptr<CThreadCount> count)
    : pt::thread(true), m_pCore(core), m_Generation(core->Generation()), m_pOs(&core->Os()),
      m_pfnEntry(entry), m_pCount(std::move(count)) {
    std::memcpy(&m_ParmsIn, in, sizeof m_ParmsIn);
    std::memcpy(&m_ParmsOut, out, sizeof m_ParmsOut);
    if (void** data = PayloadField(); data != nullptr && *data != nullptr) {
        const uint32_t length = m_ParmsIn.entry == PLUGIN_ENTRY_READ
                                    ? m_ParmsIn.parms.read.length
                                    : m_ParmsIn.parms.write.event.length;
        // At least one byte, so an empty payload still gets a buffer of its own.
        void* copy = m_pCore->Os().Allocate(length != 0 ? length : 1);
        if (copy != nullptr)
            std::memcpy(copy, *data, length);
        else
            m_bCopyFailed = true;
        *data = copy;
    }
    if (m_pCount)
        m_pCount->Enter();
}

PluginThread::~PluginThread() {
    // Only a thread that never ran still has its copy.
    FreePayload();
    // The very last step of the thread: after it the host may close the
    // plugin's library and destroy the core.
    if (m_pCount)
        m_pCount->Leave();
}

PluginThread* PluginThread::Launch(CEventBus* core, PluginEntryFn entry, _PIParmsIn* in,
                                   _PIParmsOut* out, std::shared_ptr<CThreadCount> count) {
    if (entry == nullptr)
        return nullptr;
    PluginThread* thread = new (std::nothrow) PluginThread(core, entry, in, out, std::move(count));
    if (thread == nullptr)
        return nullptr;
    if (!thread->HasPayloadCopy() || !core->Os().MayStartThread(ThreadRole::kPlugin)) {
        delete thread;
        return nullptr;
    }
    thread->set_stacksize(core->PluginStackKiB() * 1024);
    try {
        thread->start();
    } catch (...) {
        delete thread;
        return nullptr;
    }
    // May already be gone: the pointer is only kept, never followed.
    return thread;
}

void** PluginThread::PayloadField() {
    switch (m_ParmsIn.entry) {
    case PLUGIN_ENTRY_READ: return &m_ParmsIn.parms.read.data;
    case PLUGIN_ENTRY_WRITE: return &m_ParmsIn.parms.write.event.data;
    default: return nullptr;
    }
}

void PluginThread::FreePayload() {
    if (void** data = PayloadField(); data != nullptr) {
        // The core may be gone: then the services it allocated with.
        ox::CCoreCall call(m_Generation);
        (call.core() ? call.core()->Os() : *m_pOs).Free(*data);
        *data = nullptr;
    }
}

void PluginThread::execute() {
    if (m_bCopyFailed || m_pfnEntry == nullptr)
        return;
    if (m_ParmsIn.entry == PLUGIN_ENTRY_READ)
        if (ox::CCoreCall call(m_Generation); call.core() != nullptr)
            call.core()->ReadThread(m_ParmsIn.parms.read.replyKey, pt::pthrself(), true);
    m_pfnEntry(&m_ParmsIn.parms, &m_ParmsOut.parms);
}

void PluginThread::cleanup() {
    if (m_ParmsIn.entry == PLUGIN_ENTRY_READ && !m_bCopyFailed && m_pfnEntry != nullptr)
        if (ox::CCoreCall call(m_Generation); call.core() != nullptr)
            call.core()->ReadThread(m_ParmsIn.parms.read.replyKey, pt::pthrself(), false);
    FreePayload();
}

namespace {

void Envelopes(_PIParmsIn& in, _PIParmsOut& out, uint32_t entry) {
    in = ox::MakeParms<_PIParmsIn>();
    in.entry = entry;
    out = ox::MakeParms<_PIParmsOut>();
    out.entry = entry;
}

} // namespace

// The starters never call through a missing entry point: the slot stays as
// it was and nothing starts.
int CEventBus::ProvideWorkerThread(PLUGININFO& plugin) {
    if (plugin.ioctl == nullptr)
        return 1;
    _PIParmsIn in;
    _PIParmsOut out;
    Envelopes(in, out, PLUGIN_ENTRY_IOCTL);
    in.parms.ioctl = ox::MakeParms<_IOCTLParmsIn>();
    in.parms.ioctl.code = IOCTL_CODE_WORKER;
    in.parms.ioctl.argSize = 8;
    in.parms.ioctl.argVersion = 1;
    out.parms.ioctl = ox::MakeParms<_IOCTLParmsOut>();
    out.parms.ioctl.code = IOCTL_CODE_WORKER;
    out.parms.ioctl.resSize = 8;
    out.parms.ioctl.resVersion = 1;
    plugin.workerThread = PluginThread::Launch(this, plugin.ioctl, &in, &out, plugin.threads);
    return 1;
}

int CEventBus::StartAsyncReader(PLUGININFO& plugin) {
    if (plugin.read == nullptr)
        return 1;
    _PIParmsIn in;
    _PIParmsOut out;
    Envelopes(in, out, PLUGIN_ENTRY_READ);
    in.parms.read = ox::MakeParms<_ReadParmsIn>();
    in.parms.read.async = 1;
    out.parms.read = ox::MakeParms<_ReadParmsOut>();
    plugin.asyncReader = PluginThread::Launch(this, plugin.read, &in, &out, plugin.threads);
    return 1;
}

int CEventBus::StartAsyncWriter(PLUGININFO& plugin) {
    if (plugin.write == nullptr)
        return 1;
    _PIParmsIn in;
    _PIParmsOut out;
    Envelopes(in, out, PLUGIN_ENTRY_WRITE);
    in.parms.write = ox::MakeParms<_WriteParmsIn>();
    in.parms.write.async = 1;
    out.parms.write = ox::MakeParms<_WriteParmsOut>();
    plugin.asyncWriter = PluginThread::Launch(this, plugin.write, &in, &out, plugin.threads);
    return 1;
}

// The slot operations only forget the pointer: the thread owns itself.
int CEventBus::DeleteWorkerThread(PLUGININFO& plugin) {
    plugin.workerThread = nullptr;
    return 1;
}

int CEventBus::StopAsyncReader(PLUGININFO& plugin) {
    plugin.asyncReader = nullptr;
    return 1;
}

int CEventBus::StopAsyncWriter(PLUGININFO& plugin) {
    plugin.asyncWriter = nullptr;
    return 1;
}

void CEventBus::StartAsyncReaders() {
    // The list does not change while the scheduler exists.
    for (size_t i = 0; i < m_Plugins.size(); ++i) {
        PLUGININFO& plugin = m_Plugins[i];
        if (plugin.library != nullptr && plugin.loadOut.wantsAsyncReader != 0)
            StartAsyncReader(plugin);
    }
}
