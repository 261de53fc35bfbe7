// Camera names and clip requests (see clips.h).
#include "clips.h"

#include "catalogue.h"
#include "json.h"
#include "server.h"
#include "vudezova-media.h"

#include <cJSON.h>
#include <cmath>
#include <memory>

namespace ox::live {

namespace {
// Shared by Note and Find, so a text that could not have been stored is turned away before the
// table is locked and searched.
bool NameShape(std::string_view s) { return media::ValidCameraName(std::string(s)); }

// Takes one spelling only, "0x" and eight lower-case digits: "0x00010001" gives 65537,
// "0X00010001" and "0x10001" fail. id is written on success alone.
bool HexId(std::string_view s, uint32_t& id) {
    if (s.size() != 10 || s.substr(0, 2) != "0x")
        return false;
    uint32_t v = 0;
    // The length test leaves exactly eight digits of four bits each, so v fills its 32 bits and
    // cannot overflow.
    for (char c : s.substr(2)) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return false;
        v = v << 4 | uint32_t(d);
    }
    id = v;
    return true;
}

// Zero and leading zeros are refused, so each ID has a single decimal spelling.
bool DecimalId(std::string_view s, uint32_t& id) {
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0'))
        return false;
    // Ten digits reach at most 9999999999, which fits 64 bits; the range can therefore be tested
    // after the loop, where 4294967296 is refused.
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v == 0 || v > UINT32_MAX)
        return false;
    id = uint32_t(v);
    return true;
}

// The reason may quote text from the request, so JsonString has to escape it before it goes into
// the reply.
std::string Refused(const std::string& why) {
    return "{\"ok\":false,\"error\":" + integ::JsonString(why) + "}";
}
} // namespace

void CCameraNames::Note(uint32_t id, std::string_view name) {
    if (id == 0 || !NameShape(name))
        return;
    CMutexLock lock(m_Mutex);
    auto it = m_Names.find(id);
    if (it != m_Names.end() && it->second == name)
        return; // the usual case: every key frame's parameters name it again
    // A name moved to another camera (the settings changed) is its alone.
    for (auto other = m_Names.begin(); other != m_Names.end();)
        other = other->first != id && other->second == name ? m_Names.erase(other) : ++other;
    // The iterator is still valid: the loop erased entries of other IDs only, and erasing from a
    // map leaves the remaining iterators alone. A full table drops new cameras but still renames
    // known ones.
    if (it != m_Names.end())
        it->second = name;
    else if (m_Names.size() < kMaxCameras)
        m_Names.emplace(id, std::string(name));
}

// An ID is accepted by its form without a look at the table, so a camera with no known name can be
// asked for. IDs are tried first: a name spelled like one is read as the ID.
bool CCameraNames::Find(std::string_view text, uint32_t& id, bool decimal) const {
    if (HexId(text, id) || (decimal && DecimalId(text, id)))
        return true;
    if (!NameShape(text))
        return false;
    CMutexLock lock(m_Mutex);
    // Note keeps a name with one camera at a time, so the first match is the only one.
    for (const auto& [camera, name] : m_Names)
        if (name == text) {
            id = camera;
            return true;
        }
    return false;
}

std::string CCameraNames::Name(uint32_t id) const {
    CMutexLock lock(m_Mutex);
    auto it = m_Names.find(id);
    return it == m_Names.end() ? std::string() : it->second;
}

CCameraNames& KnownCameras() {
    static CCameraNames s_Names;
    return s_Names;
}

std::string ClipReply(std::string_view request, const CCameraNames& names, const ClipContext& at) {
    const std::string form = "a clip request is {\"camera\":NAME or ID,\"from\":T,\"to\":T} with T "
                             "as 2026-12-18T20:15:00.000Z";
    if (request.empty() || request.size() > VDZ_MEDIA_MAX_CLIP_REQUEST)
        return Refused(form + ", at most " + std::to_string(VDZ_MEDIA_MAX_CLIP_REQUEST) + " bytes");
    // The view need not end in a NUL, hence the parse with a length. The pointer frees the tree on
    // each return below; camera, from and to point into it.
    std::unique_ptr<cJSON, void (*)(cJSON*)> j(cJSON_ParseWithLength(request.data(),
                                                                     request.size()),
                                               cJSON_Delete);
    // Also catches text that did not parse, where the pointer is null.
    if (!cJSON_IsObject(j.get()))
        return Refused(form);
    const cJSON* camera = cJSON_GetObjectItemCaseSensitive(j.get(), "camera");
    const cJSON* from = cJSON_GetObjectItemCaseSensitive(j.get(), "from");
    const cJSON* to = cJSON_GetObjectItemCaseSensitive(j.get(), "to");
    uint32_t id = 0;
    if (cJSON_IsNumber(camera)) {
        const double v = camera->valuedouble;
        // Tested before the cast, as converting a double outside the target's range is undefined.
        // The negated form refuses NaN too, and floor refuses 1.5.
        if (!(v >= 1 && v <= double(UINT32_MAX) && v == std::floor(v)))
            return Refused("no camera " + std::to_string(v));
        id = uint32_t(v);
    } else if (cJSON_IsString(camera)) {
        if (!names.Find(camera->valuestring, id, true))
            return Refused("no camera named " + std::string(camera->valuestring).substr(0, 64));
    } else {
        return Refused(form);
    }
    int64_t fromUs = 0, toUs = 0;
    if (!cJSON_IsString(from) || !cJSON_IsString(to) ||
        !media::ParseIsoTime(from->valuestring, fromUs) ||
        !media::ParseIsoTime(to->valuestring, toUs))
        return Refused(form);
    if (fromUs >= toUs)
        return Refused("from must come before to");
    // The limit itself is allowed: with 3600 s, a clip of exactly an hour passes and one a
    // millisecond longer does not.
    if (toUs - fromUs > at.maxRangeUs)
        return Refused("a clip is at most " + std::to_string(at.maxRangeUs / 1000000) + " s long");
    if (at.recorded && !at.recorded(id))
        return Refused("nothing recorded of camera " + CameraId(id));
    // The times are written anew from the parsed values, so "20:15:00Z" in the request becomes
    // "20:15:00.000Z" in the reply. The URL carries the ID, so it does not depend on the name.
    const std::string f = media::IsoTime(fromUs), t = media::IsoTime(toUs);
    const std::string name = names.Name(id);
    return "{\"ok\":true,\"camera\":\"" + CameraId(id) +
           "\",\"name\":" + (name.empty() ? "null" : integ::JsonString(name)) + ",\"from\":\"" + f +
           "\",\"to\":\"" + t + "\",\"url\":" +
           integ::JsonString(at.baseUrl + "cameras/" + CameraId(id) + "/recording.mp4?from=" + f +
                             "&to=" + t + "&download=1") +
           "}";
}

} // namespace ox::live
