// PLUGININFO: the core's in-process record of one loaded plugin. Held by
// value in CEventBus::m_Plugins and copied whenever that list is reordered.
#pragma once

#include "plugin-api/vudezova-plugin.h"

#include <cstdint>
#include <memory>
#include <string>

class wxDynamicLibrary;
class PluginThread;
class CThreadCount;

struct PLUGININFO {
    wxDynamicLibrary* library = nullptr; // null: every loop skips the record
    PluginEntryFn load = nullptr;
    PluginEntryFn unload = nullptr;
    PluginEntryFn open = nullptr;
    PluginEntryFn close = nullptr;
    PluginEntryFn read = nullptr;
    PluginEntryFn write = nullptr;
    PluginEntryFn seek = nullptr;
    PluginEntryFn ioctl = nullptr;
    // Not owned: the threads delete themselves; the slots are only cleared.
    PluginThread* workerThread = nullptr;
    PluginThread* asyncReader = nullptr;
    PluginThread* asyncWriter = nullptr;
    _LoadParmsOut loadOut{};
    std::string fileName; // no directory
    int32_t openCode = 0;
    int64_t loadTime = 0; // ms
    int64_t openTime = 0; // ms
    // Live threads the core started in this plugin's library, shared by all
    // copies of the record and by the threads themselves, so the library is
    // never closed under one of them.
    std::shared_ptr<CThreadCount> threads;
};
