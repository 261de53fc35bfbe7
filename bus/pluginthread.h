// PluginThread: runs one plugin entry point (Read, Write or IOCTL) on a
// self-deleting thread of its own, with private copies of both envelopes
// and of the payload. Built on the starting thread (main, scheduler or a
// posting thread); execute and cleanup run on the new thread.
#pragma once

#include "plugin-api/vudezova-plugin.h"
#include "threads/pt.h"

#include <cstddef>
#include <memory>

class CEventBus;
class CThreadCount;
class COsServices;

class PluginThread : public pt::thread {
public:
    // count (may be null): the plugin's live-thread count, entered here and
    // left when the thread object is gone.
    PluginThread(CEventBus* core, PluginEntryFn entry, _PIParmsIn* in, _PIParmsOut* out,
                 std::shared_ptr<CThreadCount> count = nullptr);
    ~PluginThread() override;

    // Creates and starts a thread; null, with nothing started or leaked, when
    // entry is null, its payload copy cannot be allocated or no thread can be
    // created (the core's COsServices allocates and permits both).
    static PluginThread* Launch(CEventBus* core, PluginEntryFn entry, _PIParmsIn* in,
                                _PIParmsOut* out, std::shared_ptr<CThreadCount> count);

    // False when the envelope carried a payload whose copy could not be
    // allocated; such a thread never calls its entry point.
    bool HasPayloadCopy() const { return !m_bCopyFailed; }

protected:
    void execute() override;
    void cleanup() override;

private:
    // The payload field of the in-block, for Read and Write; null otherwise.
    void** PayloadField();
    void FreePayload();

    // Not owned, and only reached through the gate once the thread runs: a
    // stop may abandon the thread and the core go before it ends.
    CEventBus* m_pCore;
    uint64_t m_Generation;
    COsServices* m_pOs; // the core's, for a payload the thread frees late
    PluginEntryFn m_pfnEntry;
    _PIParmsIn m_ParmsIn;                   // own copy; its data points to the own payload copy
    _PIParmsOut m_ParmsOut;                 // written by the plugin, read by nobody
    std::shared_ptr<CThreadCount> m_pCount; // may be null
    bool m_bCopyFailed = false;
};
