// Cameras by name, and clips asked for over the bus. CCameraNames learns
// each camera's configured name on the dispatcher thread (camera documents,
// codec parameters) and is read by the HTTP threads and the request
// threads, so a route or a request may name a camera as its settings do.
// ClipReply is a pure function from a request to its reply.
#pragma once

#include "vudezova-mutex.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ox::live {

class CCameraNames {
public:
    // More cameras than any live view shows: the rest go unnamed.
    static constexpr size_t kMaxCameras = 1000;
    // A name outside [A-Za-z0-9_-]{1,31} (the source's own rule) is not
    // taken: it could not be written in a path.
    void Note(uint32_t id, std::string_view name);
    // "0x00010001" (eight lower-case hex digits) or a known name; with
    // `decimal`, a decimal ID too (JSON requests).
    bool Find(std::string_view text, uint32_t& id, bool decimal = false) const;
    std::string Name(uint32_t id) const; // "" when unknown

private:
    mutable CMutex m_Mutex;
    std::map<uint32_t, std::string> m_Names GUARDED_BY(m_Mutex);
};

// The live view's cameras, one table per plugin.
CCameraNames& KnownCameras();

struct ClipContext {
    std::string baseUrl; // "http://127.0.0.1:8090/", where the live view serves
    int64_t maxRangeUs;  // longest clip served
    // Whether anything of the camera is recorded (the range cache knows
    // its directory); null: not asked.
    bool (*recorded)(uint32_t camera) = nullptr;
};

// The reply (JSON, vudezova-media.h's clips block) to a clip request.
std::string ClipReply(std::string_view request, const CCameraNames& names, const ClipContext& at);

} // namespace ox::live
