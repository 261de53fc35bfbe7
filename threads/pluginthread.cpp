// Plugin threads. STUB: replaced by the plugin-threads work.
#include "threads/pluginthread.h"
#include "host/dvrcore.h"
#include "threads/threadcount.h"

// Passing true makes the thread autofree: once started, the object deletes itself after cleanup(),
// so no caller may keep using the pointer.
PluginThread::PluginThread(dvrcore*, PluginEntryFn, _PIParmsIn*, _PIParmsOut*,
                           std::shared_ptr<CThreadCount>)
    : pt::thread(true) {}
PluginThread* PluginThread::Launch(dvrcore*, PluginEntryFn, _PIParmsIn*, _PIParmsOut*,
                                   std::shared_ptr<CThreadCount>) {
    return nullptr;
}
int dvrcore::ProvideWorkerThread(PLUGININFO&) { return 1; }
// Clears the pointer whatever it held, so a repeated call gives 1 as well.
int dvrcore::DeleteWorkerThread(PLUGININFO& p) { p.workerThread = nullptr; return 1; }
int dvrcore::StartAsyncReader(PLUGININFO&) { return 1; }
int dvrcore::StopAsyncReader(PLUGININFO& p) { p.asyncReader = nullptr; return 1; }
int dvrcore::StartAsyncWriter(PLUGININFO&) { return 1; }
int dvrcore::StopAsyncWriter(PLUGININFO& p) { p.asyncWriter = nullptr; return 1; }
