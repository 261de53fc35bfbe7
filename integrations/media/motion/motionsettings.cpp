// media-motion.conf (see motionsettings.h and plugin.cpp for the keys).
#include "motionsettings.h"

#include "catalogue.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace ox::media {

namespace {
// Builds the motion settings from the entries of a settings reader. TakeMotionSettings reads the
// shared values first, because CameraKeys then takes them as the fallback for each camera's own
// keys. Decimal and Polygons parse the entry's text themselves and report bad values through the
// reader, so a refused value leaves the fallback in place. Camera names come from the list or,
// without one, from the dotted keys. For later picks the settings by name.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        if (b != std::string::npos)
            out.push_back(item.substr(b, e - b + 1));
    }
    return out;
}

// The keys a camera may have of its own.
constexpr const char* kCameraKeys[] = {"sensitivity",   "min_area",       "frames_to_start",
                                       "quiet_seconds", "watch",          "ignore",
                                       "rate",          "key_frames_only"};

// Keeps a dotted key with an unknown last part from bringing a camera into being.
bool IsCameraKey(const std::string& key) {
    for (const char* k : kCameraKeys)
        if (key == k)
            return true;
    return false;
}

// The stream's default format drops trailing zeros, so a fallback of 1.0 is logged as 1.
std::string Shown(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// A decimal such as 1.5 in [min, max]; the fallback, logged, otherwise.
double Decimal(vdz_settings& s, const std::string& key, double fallback, double min, double max) {
    const vdz_setting_entry* e = vdz_settings_find(&s, key.c_str());
    if (e == nullptr)
        return fallback;
    const std::string text = e->value;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod alone would also take signs, exponents and hexadecimal, so the characters are limited
    // first: 1e2 and -1 are refused. The check of *end catches 1.2.3, where parsing stops at the
    // second dot.
    if (text.empty() || text.size() > 16 ||
        text.find_first_not_of("0123456789.") != std::string::npos || *end != '\0')
        vdz_settings_refuse(&s, e, "is not a number such as 1.5", Shown(fallback).c_str());
    else if (v < min || v > max)
        vdz_settings_refuse(&s, e,
                            ("is out of range (" + Shown(min) + " to " + Shown(max) + ")").c_str(),
                            Shown(fallback).c_str());
    else
        return v;
    return fallback;
}

std::vector<Polygon> Polygons(vdz_settings& s, const std::string& key,
                              const std::vector<Polygon>& fallback) {
    const vdz_setting_entry* e = vdz_settings_find(&s, key.c_str());
    if (e == nullptr)
        return fallback;
    std::vector<Polygon> out;
    std::string why;
    // One bad polygon refuses the whole list; the result is either the new list or the fallback,
    // not a mixture.
    if (ParsePolygons(e->value, out, &why))
        return out;
    vdz_settings_refuse(&s, e, why.c_str(), fallback.empty() ? "none" : "the default zones");
    return fallback;
}

// The keys of one camera (prefix "NAME.") over `base`, or the defaults
// (prefix "") over the built-in ones.
CameraMotionSettings CameraKeys(vdz_settings& s, const std::string& p,
                                const CameraMotionSettings& base) {
    // Starting from a copy of base means that a key which is missing or refused keeps the shared
    // value.
    CameraMotionSettings c = base;
    DetectorSettings& d = c.detector;
    d.sensitivity = int(vdz_settings_int(&s, (p + "sensitivity").c_str(), d.sensitivity, 1, 100));
    // The file has percent, the detector a fraction: 2.5 becomes 0.025, and a base of 0.01 is
    // offered as the fallback 1.
    d.minArea = Decimal(s, p + "min_area", d.minArea * 100, 0.01, 100) / 100;
    d.framesToStart =
        int(vdz_settings_int(&s, (p + "frames_to_start").c_str(), d.framesToStart, 1, 100));
    // Seconds in the file, microseconds in the detector: 1.5 becomes 1500000.
    d.quietUs = int64_t(Decimal(s, p + "quiet_seconds", double(d.quietUs) / 1e6, 0.5, 3600) * 1e6);
    d.zones.watch = Polygons(s, p + "watch", d.zones.watch);
    d.zones.ignore = Polygons(s, p + "ignore", d.zones.ignore);
    c.rate = int(vdz_settings_int(&s, (p + "rate").c_str(), c.rate, 1, 30));
    c.keyFramesOnly =
        vdz_settings_int(&s, (p + "key_frames_only").c_str(), c.keyFramesOnly, 0, 1) != 0;
    return c;
}
} // namespace

// A camera's own entry comes first. Otherwise the defaults apply if there is no list, and null
// means not watched. The pointer leads into this object and lasts no longer than it does.
const CameraMotionSettings* MotionSettings::For(const std::string& name) const {
    auto it = byCamera.find(name);
    if (it != byCamera.end())
        return &it->second;
    return cameras.empty() ? &defaults : nullptr;
}

MotionSettings TakeMotionSettings(vdz_settings& s) {
    MotionSettings m;
    const char* dir = vdz_settings_text(&s, "directory", "recordings", 1, 1024);
    m.directory = dir ? dir : "recordings";
    m.maxPixels = vdz_settings_int(&s, "max_pixels", m.maxPixels, 64 * 64, 8192 * 8192);
    // From 1 MiB to 1 GiB.
    m.queueBytes =
        uint64_t(vdz_settings_int(&s, "queue_bytes", int64_t(m.queueBytes), 1 << 20, 1 << 30));
    m.maxEvents = size_t(vdz_settings_int(&s, "max_events", int64_t(m.maxEvents), 10, 1000000));
    m.defaults = CameraKeys(s, "", m.defaults);
    const char* list = vdz_settings_text(&s, "cameras", "", 0, 4096);
    std::vector<std::string> names = SplitList(list ? list : "");
    // Copied before names are gathered from the keys: cameras must stay empty then, or For would
    // refuse every camera without keys of its own.
    m.cameras = names;
    // Without a list every camera is watched, and NAME.key still sets a
    // camera's own settings: the names come from the keys.
    if (names.empty())
        for (size_t i = 0; i < s.count; ++i) {
            const std::string key = s.entries[i].key;
            // front.min_area splits into front and min_area. Without a dot the name is empty, and
            // npos + 1 wraps to 0, so the whole key is looked up.
            const size_t dot = key.rfind('.');
            const std::string name = key.substr(0, dot == std::string::npos ? 0 : dot);
            if (IsCameraKey(key.substr(dot + 1)) && ValidCameraName(name) &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    for (const std::string& name : names) {
        // Names gathered from keys are already valid and distinct, so a refusal here concerns the
        // list, and the "cameras" entry exists.
        if (!ValidCameraName(name) || m.byCamera.count(name)) {
            vdz_settings_refuse(&s, vdz_settings_find(&s, "cameras"),
                                ("names '" + name.substr(0, 40) +
                                 "' twice or not as 1 to 31 of A-Z a-z 0-9 _ -")
                                    .c_str(),
                                "the other names");
            continue;
        }
        m.byCamera[name] = CameraKeys(s, name + ".", m.defaults);
    }
    // Must follow every lookup, since keys not asked for by now are logged as unknown.
    vdz_settings_done(&s);
    return m;
}

} // namespace ox::media
