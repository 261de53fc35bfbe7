// The bridge's JSON documents and discovery, built with cJSON.
#include "documents.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ox::integ {

namespace {
// Frees a whole cJSON tree from its root. Only roots are held in a Json: a node added to an object
// or array belongs to that tree, so the code below keeps children as raw pointers and never
// deletes them itself.
struct Deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, Deleter>;

// A null document or a failed print both give "{}", so callers always get a string.
std::string Print(const Json& j) {
    char* text = j ? cJSON_PrintUnformatted(j.get()) : nullptr;
    if (!text)
        return "{}";
    std::string out = text;
    // The text was allocated by cJSON, so it goes back through cJSON's own free once it is copied.
    cJSON_free(text);
    return out;
}

// Always ten characters, "0x" and eight lower-case digits: 65537 gives "0x00010001".
// RetainedCamera counts on that fixed width when it reads a source back out of a topic.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Texts off the bus may hold any bytes; JSON wants UTF-8, so what is not
// becomes U+FFFD (and a NUL ends nothing early).
std::string Utf8(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // The sequence length comes from the lead byte. A stray continuation byte (0x80 to 0xBF)
        // or an impossible lead gives 0 and is refused on the next line.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length check comes before the loop reads ahead, so a sequence cut off at the end of
        // the text is refused, not read past. Leads 0xC0 and 0xC1 could only start overlong forms.
        bool ok = n != 0 && i + n <= s.size() && !(n == 2 && c < 0xC2) && c != 0;
        for (size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (ok && n == 3) { // no surrogates, no overlong forms
            unsigned char d = s[i + 1];
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        }
        // The same for four bytes: nothing overlong (0xF0 needs a second byte of at least 0x90)
        // and nothing above U+10FFFF (0xF4 needs one below 0x90).
        if (ok && n == 4) {
            unsigned char d = s[i + 1];
            ok = c <= 0xF4 && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a broken one survives: E2
            // 82 41 becomes two U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

// Every text of these documents goes in through here or through Utf8 directly, unless it is a
// literal. cJSON copies both key and value, so the temporary string may die with the statement.
void AddText(cJSON* o, const char* key, const std::string& v) {
    cJSON_AddItemToObject(o, key, cJSON_CreateString(Utf8(v).c_str()));
}

// Home Assistant's IDs: letters, digits, '_' and '-'.
std::string Slug(const std::string& s) {
    std::string out;
    // The bytes are taken as unsigned because isalnum is undefined for negative values. Hex text
    // passes unchanged, which is why RetainedCamera can read a source straight from a config
    // topic.
    for (unsigned char c : s)
        out += std::isalnum(c) || c == '-' ? char(c) : '_';
    return out;
}
} // namespace

// RetainedCamera spells out this path, its "/segment" and "/motion" tails and the snapshot path
// once more. A change to any of them must be made there too, or retained topics are no longer
// recognised.
std::string CameraTopic(const std::string& root, uint32_t source) {
    return root + "/json/camera/" + Hex(source);
}

std::string SegmentTopic(const std::string& root, uint32_t source) {
    return CameraTopic(root, source) + "/segment";
}

std::string MotionTopic(const std::string& root, uint32_t source) {
    return CameraTopic(root, source) + "/motion";
}

std::string SnapshotTopic(const std::string& root, uint32_t source) {
    return root + "/snapshot/" + Hex(source);
}

std::string InventoryJson(const BusSnapshot& s) {
    Json j(cJSON_CreateObject());
    AddText(j.get(), "core", s.coreVersion);
    cJSON* plugins = cJSON_AddArrayToObject(j.get(), "plugins");
    for (const PluginEntry& p : s.plugins) {
        cJSON* e = cJSON_CreateObject();
        AddText(e, "id", Hex(uint32_t(p.id)));
        AddText(e, "file", p.fileName);
        cJSON_AddNumberToObject(e, "openCode", double(p.openCode));
        // A negative time means unknown here, and the key is then left out rather than written as
        // null.
        if (p.loadTimeMs >= 0)
            cJSON_AddNumberToObject(e, "loadMs", double(p.loadTimeMs));
        if (p.openTimeMs >= 0)
            cJSON_AddNumberToObject(e, "openMs", double(p.openTimeMs));
        cJSON_AddItemToArray(plugins, e);
    }
    cJSON* failed = cJSON_AddArrayToObject(j.get(), "failed");
    for (const std::string& f : s.failedFiles)
        cJSON_AddItemToArray(failed, cJSON_CreateString(Utf8(f).c_str()));
    return Print(j);
}

std::string SettingsJson(const BusSnapshot& s) {
    Json j(cJSON_CreateObject());
    // Three states in one number: negative is unknown and becomes null, 0 is false, anything else
    // true.
    if (s.throttlingEnabled < 0)
        cJSON_AddNullToObject(j.get(), "throttlingEnabled");
    else
        cJSON_AddBoolToObject(j.get(), "throttlingEnabled", s.throttlingEnabled != 0);
    return Print(j);
}

// The memory entities of RecorderDiscovery read "state" and "residentBytes" out of this document
// by name, so the keys must stay in step with their templates.
std::string MemoryJson(const BusSnapshot& s, uint64_t residentBytes) {
    Json j(cJSON_CreateObject());
    AddText(j.get(), "state", s.throttling ? "throttled" : "ok");
    cJSON_AddBoolToObject(j.get(), "throttling", s.throttling);
    cJSON_AddNumberToObject(j.get(), "time", double(s.alarmTime));
    cJSON_AddNumberToObject(j.get(), "residentBytes", double(residentBytes));
    return Print(j);
}

std::string StreamsJson(const BusSnapshot& s, const std::map<uint32_t, std::string>& names) {
    Json j(cJSON_CreateArray());
    for (const StreamInfo& st : s.streams) {
        cJSON* e = cJSON_CreateObject();
        AddText(e, "source", Hex(st.sourceId));
        // A camera with no entry and one with an empty name are treated alike: both show the ID,
        // so "name" is never empty.
        auto name = names.find(st.sourceId);
        AddText(e, "name",
                name == names.end() || name->second.empty() ? Hex(st.sourceId) : name->second);
        AddText(e, "state", StreamStateName(st.state));
        // Rounded to one decimal: 24.96 becomes 249.6, then 250, then 25.
        cJSON_AddNumberToObject(e, "fps", std::round(st.fps * 10) / 10);
        cJSON_AddNumberToObject(e, "frames", double(st.frames));
        cJSON_AddItemToArray(j.get(), e);
    }
    return Print(j);
}

std::string CameraJson(const CameraInfo& c) {
    Json j(cJSON_CreateObject());
    AddText(j.get(), "source", Hex(c.source));
    AddText(j.get(), "name", c.name.empty() ? Hex(c.source) : c.name);
    // The stream's state is the starting point, and the source's own replaces it unless that is
    // empty or "streaming". So "running" with "retrying" gives "retrying", "dropped" with
    // "streaming" gives "dropped", and "running" with "streaming" gives "recording".
    std::string state = c.streamState == "running" ? "recording" : c.streamState;
    if (!c.sourceState.empty() && c.sourceState != "streaming")
        state = c.sourceState;
    AddText(j.get(), "state", state.empty() ? "unknown" : state);
    AddText(j.get(), "stream", c.streamState.empty() ? "unknown" : c.streamState);
    // Negative counts and ages mean unknown. They go out as null, so the keys are there whatever
    // is known.
    if (c.frames >= 0)
        cJSON_AddNumberToObject(j.get(), "frames", double(c.frames));
    else
        cJSON_AddNullToObject(j.get(), "frames");
    if (c.refused >= 0)
        cJSON_AddNumberToObject(j.get(), "refused", double(c.refused));
    else
        cJSON_AddNullToObject(j.get(), "refused");
    if (c.keyFrameAgeMs >= 0)
        cJSON_AddNumberToObject(j.get(), "keyFrameAgeMs", double(c.keyFrameAgeMs));
    else
        cJSON_AddNullToObject(j.get(), "keyFrameAgeMs");
    // lastSegment holds the whole segment document, but only its "file" is passed on. An empty or
    // unreadable document, or one whose "file" is no text, ends as null, since the cJSON lookups
    // and type checks accept a null pointer.
    Json segment(c.lastSegment.empty()
                     ? nullptr
                     : cJSON_ParseWithLength(c.lastSegment.data(), c.lastSegment.size()));
    cJSON* file = segment ? cJSON_GetObjectItemCaseSensitive(segment.get(), "file") : nullptr;
    if (cJSON_IsString(file))
        AddText(j.get(), "lastSegment", file->valuestring);
    else
        cJSON_AddNullToObject(j.get(), "lastSegment");
    return Print(j);
}

namespace {
// Returns an empty pointer for text that does not parse and for JSON that is not an object, so
// callers need a single null test. The length is passed along because a string_view need not end
// in a NUL.
Json ParseObject(std::string_view doc) {
    Json j(cJSON_ParseWithLength(doc.data(), doc.size()));
    return cJSON_IsObject(j.get()) ? std::move(j) : Json();
}

// A JSON number that is a whole number in [0, max].
bool Whole(const cJSON* n, double max, int64_t& out) {
    // Writing the test as !(x >= 0) also refuses NaN. With 12.5 the floor differs and the call
    // fails; 12 passes. On failure `out` is left as it was, which ApplyCameraDocument relies on.
    if (!cJSON_IsNumber(n) || !(n->valuedouble >= 0) || n->valuedouble > max ||
        n->valuedouble != std::floor(n->valuedouble))
        return false;
    out = int64_t(n->valuedouble);
    return true;
}
} // namespace

bool MediaDocumentCamera(std::string_view doc, uint32_t& camera) {
    Json j = ParseObject(doc);
    int64_t v = 0;
    // The limit is the largest uint32_t, so the cast below cannot wrap. Camera 0 is refused, as it
    // is in ParseMotionDocument and RetainedCamera.
    if (!j || !Whole(cJSON_GetObjectItemCaseSensitive(j.get(), "camera"), 4294967295.0, v) ||
        v == 0)
        return false;
    camera = uint32_t(v);
    return true;
}

// Merges into c: a field that is missing or of the wrong type keeps its earlier value, and the
// result is still true. Only text that is no JSON object returns false. The "camera" field is not
// looked at here.
bool ApplyCameraDocument(std::string_view doc, CameraInfo& c) {
    Json j = ParseObject(doc);
    if (!j)
        return false;
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(j.get(), "name");
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(j.get(), "state");
    if (cJSON_IsString(name))
        c.name = std::string(name->valuestring).substr(0, 64);
    if (cJSON_IsString(state))
        c.sourceState = std::string(state->valuestring).substr(0, 32);
    // The limit is 2 to the power of 53, up to which a double holds every whole number exactly. A
    // refused value leaves the old count in place, since Whole then writes nothing.
    Whole(cJSON_GetObjectItemCaseSensitive(j.get(), "frames"), 9007199254740992.0, c.frames);
    Whole(cJSON_GetObjectItemCaseSensitive(j.get(), "refused"), 9007199254740992.0, c.refused);
    return true;
}

bool ParseMotionDocument(std::string_view doc, MotionInfo& m) {
    Json j = ParseObject(doc);
    int64_t camera = 0;
    if (!j || !Whole(cJSON_GetObjectItemCaseSensitive(j.get(), "camera"), 4294967295.0, camera) ||
        camera == 0)
        return false;
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(j.get(), "state");
    if (!cJSON_IsString(state))
        return false;
    const std::string s = state->valuestring;
    if (s != "start" && s != "end")
        return false;
    // m is first written here, after camera and state have both passed, so a refused document
    // leaves the caller's values alone.
    m.camera = uint32_t(camera);
    m.started = s == "start";
    // Cleared before the optional part, so a reused m cannot carry the path of an earlier event. A
    // document without a usable snapshot is still a valid motion event.
    m.snapshotPath.clear();
    const cJSON* file = cJSON_GetObjectItemCaseSensitive(j.get(), "snapshot");
    const cJSON* dir = cJSON_GetObjectItemCaseSensitive(j.get(), "dir");
    if (!cJSON_IsString(file) || !cJSON_IsString(dir))
        return true;
    // The document is data: it names a picture of the camera's directory,
    // never a path the bridge would read anything else through.
    const std::string f = file->valuestring, d = dir->valuestring;
    // "e1.jpg" passes. ".jpg" fails for its length and its leading dot, "../e1.jpg" for the dot
    // and the slash. With the directory "/rec/cam1" the path becomes "/rec/cam1/e1.jpg".
    const bool plain = f.size() > 4 && f.size() <= 255 && f[0] != '.' &&
                       f.find('/') == std::string::npos && f.compare(f.size() - 4, 4, ".jpg") == 0;
    if (plain && !d.empty() && d[0] == '/' && d.size() <= 4096)
        m.snapshotPath = d + "/" + f;
    return true;
}

// "idle" is neither "start" nor "end". The template in MotionDiscovery turns ON for "start" alone,
// so this reads as OFF.
std::string IdleMotionJson(const CameraInfo& c) {
    Json j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "camera", double(c.source));
    AddText(j.get(), "name", c.name.empty() ? Hex(c.source) : c.name);
    AddText(j.get(), "state", "idle");
    return Print(j);
}

namespace {
// The two payloads must be the very words the bridge publishes on its status topic, since Home
// Assistant compares them as text.
Json Availability(const std::string& root) {
    Json a(cJSON_CreateObject());
    AddText(a.get(), "topic", root + "/status");
    AddText(a.get(), "payload_available", "online");
    AddText(a.get(), "payload_not_available", "offline");
    return a;
}

// One entity's discovery document on `platform`, with what every platform
// wants: a unique ID, the entity ID asked for, the state topic and its
// template (when it has a state), the availability, the device and the
// origin.
Discovery Entity(const char* platform, const std::string& prefix, const std::string& node,
                 const std::string& object, const std::string& root, const char* name,
                 const std::string& stateTopic, const std::string& valueTemplate, cJSON* device,
                 const std::string& coreVersion,
                 const std::vector<std::pair<const char*, std::string>>& extra,
                 cJSON* options = nullptr) {
    // `device` and `options` are handed over: the document adopts them and frees them with itself.
    // Each call therefore needs objects of its own, and one device must never be passed to two
    // entities.
    Json j(cJSON_CreateObject());
    AddText(j.get(), "name", name);
    AddText(j.get(), "unique_id", node + "_" + object);
    AddText(j.get(), "default_entity_id", std::string(platform) + "." + node + "_" + object);
    if (!stateTopic.empty()) { // an image has none
        AddText(j.get(), "state_topic", stateTopic);
        AddText(j.get(), "value_template", valueTemplate);
    }
    for (const auto& [key, value] : extra)
        AddText(j.get(), key, value);
    if (options != nullptr)
        cJSON_AddItemToObject(j.get(), "options", options);
    cJSON* availability = cJSON_AddArrayToObject(j.get(), "availability");
    // release() gives up the Json's ownership because the array now owns the object; otherwise it
    // would be freed twice.
    cJSON_AddItemToArray(availability, Availability(root).release());
    cJSON_AddItemToObject(j.get(), "device", device);
    cJSON* origin = cJSON_AddObjectToObject(j.get(), "origin");
    AddText(origin, "name", "vuDezova");
    if (!coreVersion.empty())
        AddText(origin, "sw_version", coreVersion);
    // RetainedCamera takes this topic apart again. With prefix "homeassistant" and root "rec1" a
    // camera's entity lands on "homeassistant/sensor/vudezova_rec1/0x00010001_frames/config".
    return {prefix + "/" + platform + "/" + node + "/" + object + "/config", Print(j)};
}

// A number that is never null: an unknown count reads as 0.
std::string Number(const char* key) { return std::string("{{ value_json.") + key + " | int(0) }}"; }

// An enum's options, and a template that maps anything else to "unknown".
cJSON* Options(const std::vector<const char*>& values) {
    // The caller owns the array until Entity adopts it.
    cJSON* a = cJSON_CreateArray();
    for (const char* v : values)
        cJSON_AddItemToArray(a, cJSON_CreateString(v));
    return a;
}
std::string EnumTemplate(const char* key, const std::vector<const char*>& values) {
    // For "state" with "ok" and "throttled" the list reads 'ok', 'throttled'. Values go in
    // unescaped, so they must hold no single quote. "unknown" has to be among an enum's options,
    // because the template falls back to it.
    std::string list;
    for (const char* v : values)
        list += std::string(list.empty() ? "" : ", ") + "'" + v + "'";
    return std::string("{{ value_json.") + key + " if value_json." + key + " in [" + list +
           "] else 'unknown' }}";
}

// Home Assistant's device IDs from the device root: letters and digits as
// they are, every other byte as '_' and two hex digits, so that two roots
// never share an ID ("a/b" and "a_b" stay apart).
std::string Node(const std::string& root) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "vudezova_";
    for (unsigned char c : root) {
        // Only lower-case letters pass as they are; upper-case ones are escaped like any other
        // byte. The underscore is escaped as well, which keeps the IDs apart: "a/b" gives "a_2fb"
        // and "a_b" gives "a_5fb".
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += char(c);
        else
            out += {'_', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

// Must cover each state MemoryJson writes, or the template would show it as "unknown".
const std::vector<const char*> kMemoryStates = {"ok", "throttled", "unknown"};
// CameraJson's states: the stream's while it runs, else the source's own.
const std::vector<const char*> kCameraStates = {"recording", "dropped",   "throttled",
                                                "stopped",   "streaming", "connecting",
                                                "retrying",  "ended",     "waiting for a key frame",
                                                "unknown"};
} // namespace

std::string DiscoveryNode(const std::string& root) { return Node(root); }

bool RetainedCamera(const std::string& topic, const std::string& root, const std::string& prefix,
                    uint32_t& source) {
    // Reads the ten characters Hex writes. strtoul must stop exactly at their end, so "0x0001000g"
    // is refused, and so is 0. `source` is set only on success.
    auto hexAt = [&](size_t at) {
        if (topic.size() < at + 10 || topic.compare(at, 2, "0x") != 0)
            return false;
        const std::string hex = topic.substr(at, 10);
        char* end = nullptr;
        const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
        if (end == nullptr || *end != '\0' || v == 0)
            return false;
        source = uint32_t(v);
        return true;
    };
    const std::string camera = root + "/json/camera/";
    if (topic.rfind(camera, 0) == 0) {
        // Exactly ten characters, or ten and one of the two known tails. Anything else below the
        // camera path is false, even with a valid ID in it.
        const std::string rest = topic.substr(camera.size());
        return (rest.size() == 10 ||
                (rest.size() > 10 && (rest.compare(10, rest.npos, "/segment") == 0 ||
                                      rest.compare(10, rest.npos, "/motion") == 0))) &&
               hexAt(camera.size());
    }
    const std::string snapshot = root + "/snapshot/";
    if (topic.rfind(snapshot, 0) == 0)
        return topic.size() == snapshot.size() + 10 && hexAt(snapshot.size());
    // These must be the platforms CameraDiscovery and MotionDiscovery use; a config on a new one
    // would not be recognised until it is listed here.
    for (const char* platform : {"/sensor/", "/binary_sensor/", "/image/"}) {
        const std::string under = prefix + platform + Node(root) + "/";
        // The ID must be followed by '_' and "/config" must end the topic. The recorder's own
        // "memory_state" and "resident_memory" configs fail this and are not taken for a camera's.
        if (topic.rfind(under, 0) == 0 && topic.size() > under.size() + 11 &&
            topic[under.size() + 10] == '_' && topic.compare(topic.size() - 7, 7, "/config") == 0)
            return hexAt(under.size());
    }
    return false;
}

std::vector<Discovery> RecorderDiscovery(const std::string& prefix, const std::string& root,
                                         const std::string& coreVersion) {
    const std::string node = Node(root);
    // Builds a new device object at each call, since every Entity takes ownership of the one it
    // gets.
    auto device = [&] {
        cJSON* d = cJSON_CreateObject();
        cJSON_AddItemToArray(cJSON_AddArrayToObject(d, "identifiers"),
                             cJSON_CreateString(node.c_str()));
        AddText(d, "name", root);
        AddText(d, "model", "vuDezova recorder");
        if (!coreVersion.empty())
            AddText(d, "sw_version", coreVersion);
        return d;
    };
    const std::string memory = root + "/json/memory";
    return {
        Entity("sensor", prefix, node, "memory_state", root, "Memory state", memory,
               EnumTemplate("state", kMemoryStates), device(), coreVersion,
               {{"device_class", "enum"}, {"icon", "mdi:memory"}}, Options(kMemoryStates)),
        Entity("sensor", prefix, node, "resident_memory", root, "Resident memory", memory,
               Number("residentBytes"), device(), coreVersion,
               {{"unit_of_measurement", "B"},
                {"device_class", "data_size"},
                {"state_class", "measurement"}}),
    };
}

namespace {
// A camera is a device of its own, reached through the recorder.
cJSON* CameraDevice(const std::string& root, const CameraInfo& c) {
    // The recorder's node is both the start of this camera's identifier and its "via_device". It
    // has to equal the identifier RecorderDiscovery announces, or Home Assistant cannot link the
    // two devices.
    const std::string node = Node(root);
    cJSON* d = cJSON_CreateObject();
    cJSON_AddItemToArray(cJSON_AddArrayToObject(d, "identifiers"),
                         cJSON_CreateString((node + "_" + Slug(Hex(c.source))).c_str()));
    // Shown as people know the camera, its ID beside the name.
    AddText(d, "name",
            root + " " + (c.name.empty() ? Hex(c.source) : c.name + " (" + Hex(c.source) + ")"));
    AddText(d, "model", "camera");
    AddText(d, "via_device", node);
    return d;
}
} // namespace

std::vector<Discovery> CameraDiscovery(const std::string& prefix, const std::string& root,
                                       const CameraInfo& c) {
    const std::string node = Node(root);
    const std::string camera = Slug(Hex(c.source));
    auto device = [&] { return CameraDevice(root, c); };
    // Four of the entities read the camera document and pick their key from it; the last segment
    // reads the segment topic instead. The core version is passed empty, so these documents carry
    // no "sw_version" in their origin.
    const std::string state = CameraTopic(root, c.source);
    const std::string segment = SegmentTopic(root, c.source);
    return {
        Entity("sensor", prefix, node, camera + "_recording", root, "Recording state", state,
               EnumTemplate("state", kCameraStates), device(), "",
               {{"device_class", "enum"}, {"icon", "mdi:record-rec"}}, Options(kCameraStates)),
        Entity("binary_sensor", prefix, node, camera + "_connected", root, "Connected", state,
               "{{ 'ON' if value_json.state in ['recording', 'dropped', 'throttled', "
               "'streaming', 'waiting for a key frame'] else 'OFF' }}",
               device(), "",
               {{"device_class", "connectivity"}, {"payload_on", "ON"}, {"payload_off", "OFF"}}),
        Entity("sensor", prefix, node, camera + "_frames", root, "Frames admitted", state,
               Number("frames"), device(), "", {{"state_class", "total_increasing"}}),
        Entity("sensor", prefix, node, camera + "_refused", root, "Frames refused", state,
               Number("refused"), device(), "", {{"state_class", "total_increasing"}}),
        Entity("sensor", prefix, node, camera + "_last_segment", root, "Last segment", segment,
               "{{ value_json.file }}", device(), "",
               {{"json_attributes_topic", segment}, {"icon", "mdi:filmstrip"}}),
    };
}

std::vector<Discovery> MotionDiscovery(const std::string& prefix, const std::string& root,
                                       const CameraInfo& c) {
    const std::string node = Node(root);
    const std::string camera = Slug(Hex(c.source));
    // The motion sensor takes both its state and its attributes from this topic. The image passes
    // an empty state topic, so Entity leaves out the state keys, and it takes its picture from the
    // snapshot topic.
    const std::string motion = MotionTopic(root, c.source);
    return {
        Entity("binary_sensor", prefix, node, camera + "_motion", root, "Motion", motion,
               "{{ 'ON' if value_json.state == 'start' else 'OFF' }}", CameraDevice(root, c), "",
               {{"device_class", "motion"},
                {"payload_on", "ON"},
                {"payload_off", "OFF"},
                {"json_attributes_topic", motion}}),
        Entity("image", prefix, node, camera + "_snapshot", root, "Motion snapshot", "", "",
               CameraDevice(root, c), "",
               {{"image_topic", SnapshotTopic(root, c.source)},
                {"content_type", "image/jpeg"},
                {"icon", "mdi:cctv"}}),
    };
}

} // namespace ox::integ
