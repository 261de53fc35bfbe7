// PluginThread: runs one plugin entry point on its own self-deleting thread.
// STUB: replaced by the plugin-threads work; the interface below is fixed.
#pragma once
#include "plugin-api/vudezova-plugin.h"
#include "threads/pt.h"
#include <memory>
class dvrcore;
class CThreadCount;
class PluginThread : public pt::thread {
public:
    // count (may be null): the plugin's live-thread count, entered here and
    // left when the thread object is gone.
    PluginThread(dvrcore* core, PluginEntryFn entry, _PIParmsIn* in, _PIParmsOut* out,
                 std::shared_ptr<CThreadCount> count = nullptr);
    // Creates and starts a thread; null, with nothing started or leaked, when
    // its payload copy cannot be allocated or no thread can be created.
    static PluginThread* Launch(dvrcore* core, PluginEntryFn entry, _PIParmsIn* in,
                                _PIParmsOut* out, std::shared_ptr<CThreadCount> count);
protected:
    void execute() override {}
    void cleanup() override {}
};
