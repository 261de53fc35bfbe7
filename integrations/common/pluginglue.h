// Shared glue of the integration plugins' entry points: how a watching
// plugin subscribes, and how it reads the events it is handed. Called on
// the dispatcher thread from Write and IOCTL.
#pragma once

#include "vudezova-plugin.h"

#include <cstring>
#include <string>
#include <string_view>

namespace ox::integ {

// Subscribes to every key of every class, so the plugin is handed every
// queued event through Write and sorts them itself.
inline void SubscribeToAll(_LoadParmsOut& out, uint32_t id) {
    out.id = id;
    for (uint32_t& m : out.masks)
        m = 0xFFFFFFFFu;
    out.wantsWriteEvents = 1;
}

inline std::string_view Payload(const _EventFields& e) {
    return e.data && e.length ? std::string_view(static_cast<const char*>(e.data), e.length)
                              : std::string_view();
}

inline bool IsLiveFrame(const _EventFields& e) {
    return (e.classes & EVT_VIDEO) && (e.type & EVT_TYPE_LIVE);
}
inline bool IsAlarm(const _EventFields& e) {
    return (e.classes & EVT_ALARM) && e.type == EVT_TYPE_XML && e.sourceId == PLUGIN_ID_CORE;
}
inline bool IsLogLine(const _EventFields& e) {
    return (e.classes & EVT_LOG) && e.type == EVT_TYPE_TEXT;
}

// Posts one log line from plugin `id` through the core's callback.
inline void PostLog(PluginEventFn post, uint32_t id, const std::string& text) {
    if (!post)
        return;
    vdz_post_event(post, id, EVT_LOG, EVT_TYPE_TEXT, text.data(),
                   static_cast<uint32_t>(text.size()));
}

} // namespace ox::integ
