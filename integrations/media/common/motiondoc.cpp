// Motion documents with cJSON (see motiondoc.h).
#include "motiondoc.h"

#include "catalogue.h"

#include <cJSON.h>

#include <algorithm>
#include <cmath>

namespace ox::media {

namespace {
// Keeps three decimals, so 0.12345 is written as 0.123. A value within 0..1 stays within it, as
// FromJson requires: 0.9996 becomes 1.
double Rounded(double v) { return std::round(v * 1000) / 1000; }

} // namespace

// Refusing a leading dot rules out "." and ".." as well as hidden files; with no slash allowed
// either, the name cannot leave its directory.
bool PlainFileName(const std::string& file) {
    return !file.empty() && file.find('/') == std::string::npos && file[0] != '.';
}

// The smallest box covering both. An empty box is left out, or its position would stretch the
// result; if both are empty, the other one is returned.
Box Box::Union(const Box& o) const {
    if (Empty())
        return o;
    if (o.Empty())
        return *this;
    Box u;
    u.x = std::min(x, o.x);
    u.y = std::min(y, o.y);
    // Needs u.x set first. With x 0.1, w 0.2 and x 0.5, w 0.1, the right edge is 0.6 and the width
    // 0.5.
    u.w = std::max(x + w, o.x + o.w) - u.x;
    u.h = std::max(y + h, o.y + o.h) - u.y;
    return u;
}

std::string ToJson(const MotionDoc& d) {
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr)
        return "";
    cJSON_AddNumberToObject(o, "camera", double(d.camera));
    cJSON_AddStringToObject(o, "name", d.name.c_str());
    cJSON_AddStringToObject(o, "state", d.ended ? "end" : "start");
    cJSON_AddStringToObject(o, "start", IsoTime(d.startUs).c_str());
    if (d.ended)
        cJSON_AddStringToObject(o, "end", IsoTime(d.endUs).c_str());
    cJSON_AddNumberToObject(o, "score", Rounded(d.score));
    // The new object belongs to o and is freed with it.
    cJSON* box = cJSON_AddObjectToObject(o, "box");
    if (box) {
        cJSON_AddNumberToObject(box, "x", Rounded(d.box.x));
        cJSON_AddNumberToObject(box, "y", Rounded(d.box.y));
        cJSON_AddNumberToObject(box, "w", Rounded(d.box.w));
        cJSON_AddNumberToObject(box, "h", Rounded(d.box.h));
    }
    if (!d.snapshot.empty())
        cJSON_AddStringToObject(o, "snapshot", d.snapshot.c_str());
    cJSON_AddStringToObject(o, "dir", d.dir.c_str());
    return PrintAndFree(o);
}

// Fills d as it checks, so after false d may be partly overwritten and must not be used.
bool FromJson(const std::string& text, MotionDoc& d) {
    cJSON* o = cJSON_ParseWithLength(text.data(), text.size());
    if (o == nullptr)
        return false;
    std::string state, start, end;
    double camera = 0;
    const cJSON* box = cJSON_GetObjectItemCaseSensitive(o, "box");
    // The camera's upper bound is the largest uint32_t, which keeps the cast at the end in range.
    bool ok = cJSON_IsObject(o) && JsonNumber(o, "camera", 0, 4294967295.0, camera) &&
              JsonText(o, "name", d.name) && JsonText(o, "state", state) &&
              (state == "start" || state == "end") && JsonText(o, "start", start) &&
              ParseIsoTime(start, d.startUs) && JsonNumber(o, "score", 0, 1, d.score) &&
              cJSON_IsObject(box) && JsonNumber(box, "x", 0, 1, d.box.x) &&
              JsonNumber(box, "y", 0, 1, d.box.y) && JsonNumber(box, "w", 0, 1, d.box.w) &&
              JsonNumber(box, "h", 0, 1, d.box.h);
    d.ended = state == "end";
    if (ok && d.ended)
        ok = JsonText(o, "end", end) && ParseIsoTime(end, d.endUs);
    // The member is optional, so a reused d must not keep an earlier document's snapshot.
    d.snapshot.clear();
    if (ok && cJSON_GetObjectItemCaseSensitive(o, "snapshot"))
        ok = JsonText(o, "snapshot", d.snapshot) && PlainFileName(d.snapshot);
    // The result is ignored: a document without dir is still accepted.
    if (ok)
        JsonText(o, "dir", d.dir);
    // Also frees box, which points into o.
    cJSON_Delete(o);
    d.camera = uint32_t(camera);
    return ok;
}

} // namespace ox::media
