// CMediaPlugin: what the entry points of every media plugin share - its ID,
// its name in log lines, the core's callback kept by Load, and posting
// through it. Load runs on the main thread; the rest on any thread after it.
#pragma once

#include "vudezova-plugin.h"

#include <cstdint>
#include <string>

namespace ox::media {

// Keeps the plugin library that calls it mapped for the life of the process:
// for a thread of its own that it had to leave running. False on failure.
bool PinThisLibrary();

class CMediaPlugin {
public:
    constexpr CMediaPlugin(uint32_t id, const char* name) : m_Id(id), m_pName(name) {}

    // Load's common part: keeps the core's callback, sets FFmpeg up
    // (SetUpFfmpeg) and answers with the plugin's ID. Returns the answer,
    // for the plugin to fill in the rest.
    _LoadParmsOut& Load(void* in, void* out);

    uint32_t Id() const { return m_Id; }
    // "media source": what its log lines, and its settings reader's, begin with.
    const char* Name() const { return m_pName; }
    PluginEventFn Callback() const { return m_Post; }

    // Posts "NAME: text" as a log line.
    void Log(const std::string& text) const;
    // A record from this plugin (vdz_event), and posting one: the core's
    // result, EVR_*.
    _EventParmsIn Event(uint32_t classes, uint32_t type, const void* data, uint32_t length) const;
    int32_t Post(_EventParmsIn& in) const;

private:
    uint32_t m_Id;
    const char* m_pName;
    PluginEventFn m_Post = nullptr; // set by Load, before any other thread runs
};

} // namespace ox::media
