// PluginThread: runs one plugin entry point on its own self-deleting thread.
// STUB: replaced by the plugin-threads work.
#pragma once
#include "plugin-api/vudezova-plugin.h"
#include "threads/pt.h"
class dvrcore;
class PluginThread : public pt::thread {
public:
    PluginThread(dvrcore* core, PluginEntryFn entry, _PIParmsIn* in, _PIParmsOut* out);
protected:
    void execute() override {}
    void cleanup() override {}
};
