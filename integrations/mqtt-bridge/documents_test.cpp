// The bridge's JSON documents read back by a JSON parser: valid whatever
// bytes the bus carried, with the values the XML and the media documents
// gave; and the discovery documents a home automation server reads.
#include "documents.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

using namespace ox::integ;

// Fills snapshots and camera records by hand, has the bridge turn them into JSON, and compares the
// values that cJSON reads back. Parsed owns one tree and frees it with itself, so an item pointer
// is good only while its Parsed lives; text that does not parse leaves the tree null. Media
// documents go the other way, into camera and motion records, with malformed ones among them. The
// discovery tests check topics, required keys and IDs, two of them on the joined list from
// AllDiscovery.
struct Parsed {
    std::unique_ptr<cJSON, void (*)(cJSON*)> j{nullptr, cJSON_Delete};
    explicit Parsed(const std::string& text) : j(cJSON_Parse(text.c_str()), cJSON_Delete) {}
    const cJSON* operator[](const char* key) const {
        return cJSON_GetObjectItemCaseSensitive(j.get(), key);
    }
};

// cJSON's type checks accept a null item, so a missing key yields the marker and fails a
// comparison with real text instead of being dereferenced.
std::string Str(const cJSON* v) { return cJSON_IsString(v) ? v->valuestring : "<not a string>"; }
double Num(const cJSON* v) { return cJSON_IsNumber(v) ? v->valuedouble : -12345; }

// Valid UTF-8 all through, as a strict parser wants it.
bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // The lead byte's top bits give the length: 110 is 2 bytes, 1110 is 3, 11110 is 4. For
        // 0xEF, c >> 4 is 14, so 3. A stray continuation byte such as 0x80 matches none and gets
        // 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is checked against the end first, so the loop below never reads past a
        // sequence cut short.
        if (n == 0 || i + n > s.size())
            return false;
        // Continuation bytes start with the bits 10, so 0xBF >> 6 is 2. The cast is needed because
        // a signed char would shift to a negative number.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

TEST(BridgeDocuments, CoreDocumentsAsJson) {
    BusSnapshot s;
    s.coreVersion = "1.2.3.4";
    // The last name mixes characters JSON must escape with six bytes that form no UTF-8: 0xFF, an
    // overlong NUL (C0 80) and an encoded surrogate (ED A0 80).
    s.plugins = {{INT32_MIN, "", 0, -1, -1},
                 {0x00510001, "mqtt-bridge.so", 0, 3, 1},
                 {0x00030001, "odd \"name\"\n\xff\xc0\x80\xed\xa0\x80.so", 79, 1, 2}};
    // The length is given because a string built from the bare literal would end at the NUL: 8 is
    // three letters, the NUL and x.so.
    s.failedFiles = {"broken.so", std::string("nul\0x.so", 8)};
    s.throttlingEnabled = 1;
    s.throttling = true;
    s.alarmTime = 1797000000;
    s.streams = {{0x00010001, StreamState::Running, 1234, 3, 24.96, 0},
                 {0x00010002, StreamState::Dropped, 800, 766, 0, 0}};

    const std::string inventory = InventoryJson(s);
    EXPECT_TRUE(ValidUtf8(inventory)) << inventory;
    Parsed inv(inventory);
    ASSERT_TRUE(inv.j) << inventory;
    EXPECT_EQ(Str(inv["core"]), "1.2.3.4");
    const cJSON* plugins = inv["plugins"];
    ASSERT_EQ(cJSON_GetArraySize(plugins), 3);
    // The ID is written as its 32-bit pattern, so INT32_MIN becomes 0x80000000, with no minus
    // sign.
    EXPECT_EQ(Str(cJSON_GetObjectItem(cJSON_GetArrayItem(plugins, 0), "id")), "0x80000000");
    EXPECT_EQ(Str(cJSON_GetObjectItem(cJSON_GetArrayItem(plugins, 1), "file")), "mqtt-bridge.so");
    EXPECT_EQ(Num(cJSON_GetObjectItem(cJSON_GetArrayItem(plugins, 1), "loadMs")), 3);
    // One U+FFFD (EF BF BD) stands for each of the six bad bytes, not one for a whole bad
    // sequence; the quotes and the line break survive the round trip.
    EXPECT_EQ(Str(cJSON_GetObjectItem(cJSON_GetArrayItem(plugins, 2), "file")),
              "odd \"name\"\n\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "\xEF\xBF\xBD.so");
    EXPECT_EQ(Num(cJSON_GetObjectItem(cJSON_GetArrayItem(plugins, 2), "openCode")), 79);
    // cJSON hands strings out NUL-terminated, so a NUL carried through would cut the name to its
    // first three letters.
    EXPECT_EQ(Str(cJSON_GetArrayItem(inv["failed"], 1)), "nul\xEF\xBF\xBDx.so");

    // The temporary Parsed lives to the end of the full expression, so the item is still valid
    // inside the check. The setting has a third value: -1 reads as null.
    EXPECT_TRUE(cJSON_IsTrue(Parsed(SettingsJson(s))["throttlingEnabled"]));
    s.throttlingEnabled = -1;
    EXPECT_TRUE(cJSON_IsNull(Parsed(SettingsJson(s))["throttlingEnabled"]));

    // The enabled flag is still -1 here, yet the state is throttled: it does not need that flag to
    // be known. The time comes from alarmTime.
    Parsed memory(MemoryJson(s, 123456789));
    EXPECT_EQ(Str(memory["state"]), "throttled");
    EXPECT_TRUE(cJSON_IsTrue(memory["throttling"]));
    EXPECT_EQ(Num(memory["residentBytes"]), 123456789);
    EXPECT_EQ(Num(memory["time"]), 1797000000);

    // Streams by the camera's name where it has one, else by its ID.
    Parsed streams(StreamsJson(s, {{0x00010001, "door"}}));
    ASSERT_EQ(cJSON_GetArraySize(streams.j.get()), 2);
    const cJSON* first = cJSON_GetArrayItem(streams.j.get(), 0);
    EXPECT_EQ(Str(cJSON_GetObjectItem(first, "source")), "0x00010001");
    EXPECT_EQ(Str(cJSON_GetObjectItem(first, "name")), "door");
    const cJSON* second = cJSON_GetArrayItem(streams.j.get(), 1);
    EXPECT_EQ(Str(cJSON_GetObjectItem(second, "name")), Str(cJSON_GetObjectItem(second, "source")));
    EXPECT_EQ(Str(cJSON_GetObjectItem(first, "state")), "running");
    EXPECT_EQ(Num(cJSON_GetObjectItem(first, "fps")), 25.0);
    EXPECT_EQ(Num(cJSON_GetObjectItem(first, "frames")), 1234);
    EXPECT_EQ(Str(cJSON_GetObjectItem(cJSON_GetArrayItem(streams.j.get(), 1), "state")), "dropped");
}

TEST(BridgeDocuments, CameraStateFromFramesAndMediaDocuments) {
    // In these cases a stream state of running, dropped or throttled decides, with running
    // reported as recording. When it is stopped or empty, the source's state is taken if there is
    // one: stopped with retrying gives retrying, stopped alone stays stopped, and neither gives
    // unknown.
    const struct {
        const char* stream;
        const char* sourceState;
        const char* state;
    } cases[] = {
        {"running", "", "recording"},        {"running", "streaming", "recording"},
        {"dropped", "streaming", "dropped"}, {"throttled", "", "throttled"},
        {"stopped", "", "stopped"},          {"stopped", "retrying", "retrying"},
        {"", "connecting", "connecting"},    {"", "", "unknown"},
    };
    for (const auto& c : cases) {
        CameraInfo info;
        info.source = 0x00010001;
        info.streamState = c.stream;
        info.sourceState = c.sourceState;
        Parsed j(CameraJson(info));
        EXPECT_EQ(Str(j["state"]), c.state) << c.stream << "/" << c.sourceState;
        // Counts and segments not yet known are null rather than 0 or empty, and a camera without
        // a name goes by its source ID.
        EXPECT_TRUE(cJSON_IsNull(j["refused"]));
        EXPECT_TRUE(cJSON_IsNull(j["lastSegment"]));
        EXPECT_EQ(Str(j["name"]), "0x00010001");
    }

    CameraInfo info;
    // The document's state lands in sourceState while the stream state is set separately below, so
    // the recording expected here comes from running together with streaming.
    ASSERT_TRUE(ApplyCameraDocument(
        R"({"camera":65537,"name":"front","state":"streaming","generation":2,"codec":"h264",)"
        R"("width":1920,"height":1080,"frames":1234,"refused":17})",
        info));
    info.source = 65537;
    info.streamState = "running";
    // The record keeps the whole segment document as text; the camera document gives out only its
    // file name.
    info.lastSegment = R"({"camera":65537,"name":"front","start":"2026-12-18T20:15:00.000Z",)"
                       R"("end":"2026-12-18T20:15:10.040Z","frames":250,"bytes":123456,)"
                       R"("file":"front-20261218T201500.000Z.mp4","dir":"/var/lib/x/front"})";
    Parsed j(CameraJson(info));
    EXPECT_EQ(Str(j["name"]), "front");
    EXPECT_EQ(Str(j["state"]), "recording");
    EXPECT_EQ(Num(j["frames"]), 1234);
    EXPECT_EQ(Num(j["refused"]), 17);
    EXPECT_EQ(Str(j["lastSegment"]), "front-20261218T201500.000Z.mp4");
}

TEST(BridgeDocuments, MediaDocumentsThatAreNoneAreIgnored) {
    uint32_t camera = 7;
    EXPECT_TRUE(MediaDocumentCamera(R"({"camera":65537,"file":"a.mp4"})", camera));
    EXPECT_EQ(camera, 65537u);
    // The largest 32-bit ID is taken; 4294967296, one more, is among the refused below, as are 0,
    // a fraction, a number in quotes and an object without its closing brace.
    EXPECT_TRUE(MediaDocumentCamera(R"({"camera":4294967295})", camera));
    EXPECT_EQ(camera, 4294967295u);
    for (const char* doc :
         {"", "not json", "[1,2]", "{}", R"({"camera":"65537"})", R"({"camera":-1})",
          R"({"camera":1.5})", R"({"camera":4294967296})", R"({"camera":0})", R"({"camera":1e300})",
          R"({"camera":65537)", R"({"camera":null})"}) {
        camera = 7;
        EXPECT_FALSE(MediaDocumentCamera(doc, camera)) << doc;
        EXPECT_EQ(camera, 7u) << doc;
    }
    CameraInfo info;
    EXPECT_FALSE(ApplyCameraDocument("[]", info));
    // An object is taken even when its values are unusable, and without a camera ID. Each bad
    // value is read as not known: -1 for the negative and the fractional count, empty for a state
    // that is no string.
    EXPECT_TRUE(ApplyCameraDocument(R"({"refused":-3,"frames":2.5,"state":7})", info));
    EXPECT_EQ(info.refused, -1);
    EXPECT_EQ(info.frames, -1);
    EXPECT_EQ(info.sourceState, "");
}

// Keeps the order recorder, camera, motion, which the topic table below relies on as it compares
// by index.
std::vector<Discovery> AllDiscovery(const std::string& root, const CameraInfo& cam) {
    std::vector<Discovery> all = RecorderDiscovery("homeassistant", root, "1.0.0.0");
    const std::vector<Discovery> camera = CameraDiscovery("homeassistant", root, cam);
    all.insert(all.end(), camera.begin(), camera.end());
    const std::vector<Discovery> motion = MotionDiscovery("homeassistant", root, cam);
    all.insert(all.end(), motion.begin(), motion.end());
    return all;
}

TEST(BridgeDocuments, DiscoveryNamesItsTopicsAndTheAvailability) {
    const std::string root = "site-a/rec 07";
    // Each character of this root that is no letter or digit becomes an underscore and two hex
    // digits: - is _2d, / is _2f and the space _20, so rec 07 ends as rec_2007.
    const std::string node = "vudezova_site_2da_2frec_2007";
    CameraInfo cam;
    cam.source = 0x00010001;
    cam.name = "front";
    const std::vector<Discovery> all = AllDiscovery(root, cam);
    const std::string camTopic = root + "/json/camera/0x00010001";
    // Topics are given without the prefix and /config, which the loop adds. An empty stateTopic
    // marks the image, and device is the suffix that tells a camera's device ID from the
    // recorder's, which is the bare node.
    const struct {
        std::string topic;
        std::string stateTopic;
        const char* device;
    } want[] = {
        {"sensor/" + node + "/memory_state", root + "/json/memory", ""},
        {"sensor/" + node + "/resident_memory", root + "/json/memory", ""},
        {"sensor/" + node + "/0x00010001_recording", camTopic, "_0x00010001"},
        {"binary_sensor/" + node + "/0x00010001_connected", camTopic, "_0x00010001"},
        {"sensor/" + node + "/0x00010001_frames", camTopic, "_0x00010001"},
        {"sensor/" + node + "/0x00010001_refused", camTopic, "_0x00010001"},
        {"sensor/" + node + "/0x00010001_last_segment", camTopic + "/segment", "_0x00010001"},
        {"binary_sensor/" + node + "/0x00010001_motion", camTopic + "/motion", "_0x00010001"},
        {"image/" + node + "/0x00010001_snapshot", "", "_0x00010001"},
    };
    ASSERT_EQ(all.size(), std::size(want));
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].topic);
        EXPECT_EQ(all[i].topic, "homeassistant/" + want[i].topic + "/config");
        Parsed p(all[i].payload);
        ASSERT_TRUE(p.j) << all[i].payload;
        if (want[i].stateTopic.empty()) { // the image: its bytes on a topic of their own
            EXPECT_EQ(p["state_topic"], nullptr);
            EXPECT_EQ(Str(p["image_topic"]), root + "/snapshot/0x00010001");
            EXPECT_EQ(Str(p["content_type"]), "image/jpeg");
        } else {
            EXPECT_EQ(Str(p["state_topic"]), want[i].stateTopic);
        }
        const cJSON* a = cJSON_GetArrayItem(p["availability"], 0);
        EXPECT_EQ(Str(cJSON_GetObjectItem(a, "topic")), root + "/status");
        EXPECT_EQ(Str(cJSON_GetObjectItem(a, "payload_available")), "online");
        EXPECT_EQ(Str(cJSON_GetObjectItem(a, "payload_not_available")), "offline");
        EXPECT_EQ(Str(cJSON_GetArrayItem(cJSON_GetObjectItem(p["device"], "identifiers"), 0)),
                  node + want[i].device);
    }
    // Unique IDs are unique.
    std::set<std::string> ids;
    for (const Discovery& d : all)
        ids.insert(Str(Parsed(d.payload)["unique_id"]));
    EXPECT_EQ(ids.size(), all.size());
    // A camera is a device of its own, reached through the recorder.
    Parsed first(CameraDiscovery("homeassistant", root, cam)[0].payload);
    EXPECT_EQ(Str(cJSON_GetObjectItem(first["device"], "via_device")), node);
    // The ID's text is read out of the camera document, giving site-a/rec 07 front (0x00010001):
    // both documents must spell it alike.
    EXPECT_EQ(Str(cJSON_GetObjectItem(first["device"], "name")),
              root + " front (" + Str(Parsed(CameraJson(cam))["source"]) + ")");
}

// What Home Assistant requires of a discovery document on each platform, and
// what it no longer takes; every document the bridge makes is held to it.
TEST(BridgeDocuments, DiscoveryHasWhatEachPlatformRequires) {
    const struct {
        const char* platform;
        std::vector<const char*> required;
    } kPlatforms[] = {
        {"sensor",
         {"name", "unique_id", "default_entity_id", "state_topic", "value_template", "availability",
          "device", "origin"}},
        {"binary_sensor",
         {"name", "unique_id", "default_entity_id", "state_topic", "value_template", "availability",
          "device", "origin", "payload_on", "payload_off", "device_class"}},
        {"image",
         {"name", "unique_id", "default_entity_id", "image_topic", "content_type", "availability",
          "device", "origin"}},
    };
    const char* kDeprecated[] = {"object_id"};
    CameraInfo cam;
    cam.source = 0x00520001;
    std::set<std::string> platforms;
    for (const Discovery& d : AllDiscovery("rec", cam)) {
        SCOPED_TRACE(d.topic);
        // 14 is the length of the prefix with its slash. In homeassistant/sensor/ the next slash
        // is at 20, so 6 characters are cut out: sensor.
        const std::string platform = d.topic.substr(14, d.topic.find('/', 14) - 14);
        platforms.insert(platform);
        Parsed p(d.payload);
        ASSERT_TRUE(p.j);
        // Without this flag a platform missing from the table would pass with none of its keys
        // checked.
        bool known = false;
        for (const auto& row : kPlatforms) {
            if (platform != row.platform)
                continue;
            known = true;
            for (const char* key : row.required)
                EXPECT_NE(p[key], nullptr) << key;
        }
        EXPECT_TRUE(known) << platform;
        for (const char* key : kDeprecated)
            EXPECT_EQ(p[key], nullptr) << key;
        EXPECT_EQ(Str(p["default_entity_id"]), platform + "." + Str(p["unique_id"]));
        EXPECT_FALSE(Str(cJSON_GetObjectItem(p["origin"], "name")).empty());
        EXPECT_FALSE(
            Str(cJSON_GetArrayItem(cJSON_GetObjectItem(p["device"], "identifiers"), 0)).empty());
        // An image is not required to have a template, so this may be Str's marker; it is searched
        // only for number and enum sensors.
        const std::string tmpl = Str(p["value_template"]);
        // A number is never null: an unknown count is 0.
        if (p["state_class"] || p["unit_of_measurement"]) {
            EXPECT_NE(tmpl.find("| int(0)"), std::string::npos) << tmpl;
        }
        // An enum lists its options and maps anything else to one of them.
        if (Str(p["device_class"]) == "enum") {
            // Asserted before the loop takes the array's child. Home Assistant refuses an enum
            // sensor that has a state class or a unit, hence the two checks after it.
            ASSERT_TRUE(cJSON_IsArray(p["options"]));
            EXPECT_EQ(p["state_class"], nullptr);
            EXPECT_EQ(p["unit_of_measurement"], nullptr);
            bool unknown = false;
            for (const cJSON* o = p["options"]->child; o; o = o->next)
                unknown = unknown || std::string(o->valuestring) == "unknown";
            EXPECT_TRUE(unknown);
            EXPECT_NE(tmpl.find("else 'unknown'"), std::string::npos) << tmpl;
        }
    }
    // Shows that each row of the table was reached; a platform with no document would otherwise go
    // unnoticed.
    EXPECT_EQ(platforms, (std::set<std::string>{"sensor", "binary_sensor", "image"}));
}

// Every state a camera document can say is an option of the recording
// state's enum.
TEST(BridgeDocuments, EveryCameraStateIsAnOption) {
    CameraInfo cam;
    cam.source = 0x00520001;
    Parsed recording(CameraDiscovery("homeassistant", "rec", cam)[0].payload);
    std::set<std::string> options;
    for (const cJSON* o = recording["options"]->child; o; o = o->next)
        options.insert(o->valuestring);
    for (const char* stream : {"", "running", "dropped", "throttled", "stopped"})
        for (const char* source : {"", "connecting", "streaming", "retrying", "ended", "stopped",
                                   "waiting for a key frame"}) {
            // All 5 by 7 pairs are tried, 35 in all, with the empty state on both sides.
            cam.streamState = stream;
            cam.sourceState = source;
            const std::string state = Str(Parsed(CameraJson(cam))["state"]);
            EXPECT_TRUE(options.count(state)) << state;
        }
}

// Two device roots never share a device ID, whatever characters they hold.
TEST(BridgeDocuments, DistinctRootsGiveDistinctDevices) {
    CameraInfo cam;
    cam.source = 0x00010001;
    std::set<std::string> ids;
    // Most roots catch one way to collide with a/b: replacing odd characters by an underscore
    // merges a_b, a-b and a b, lower-casing merges A/b and a/B, and dropping them gives ab.
    const char* roots[] = {"a/b", "a_b", "a-b", "a b", "A/b", "a/B", "ab", "a__2fb"};
    for (const char* root : roots)
        ids.insert(Str(Parsed(RecorderDiscovery("ha", root, "")[0].payload)["unique_id"]));
    EXPECT_EQ(ids.size(), std::size(roots));
}

// Which retained topics of ours a start sweeps when their camera is gone:
// its document, its segment and its discovery configs, nothing else.
TEST(BridgeDocuments, RetainedCameraTopicsAreKnownByTheirCamera) {
    const std::string node = DiscoveryNode("site/rec");
    // A camera's motion and snapshot topics count as well. The root and the node must both match,
    // and an ID of seven digits or of zero is refused.
    const struct {
        std::string topic;
        uint32_t camera; // 0: not a camera's
    } kCases[] = {
        {"site/rec/json/camera/0x00520001", 0x00520001},
        {"site/rec/json/camera/0x00520001/segment", 0x00520001},
        {"ha/sensor/" + node + "/0x00520002_recording/config", 0x00520002},
        {"ha/binary_sensor/" + node + "/0x00520002_connected/config", 0x00520002},
        {"ha/binary_sensor/" + node + "/0x00520002_motion/config", 0x00520002},
        {"ha/image/" + node + "/0x00520003_snapshot/config", 0x00520003},
        {"site/rec/json/camera/0x00520001/motion", 0x00520001},
        {"site/rec/snapshot/0x00520004", 0x00520004},
        {"site/rec/snapshot/0x00520004/x", 0},
        {"site/rec/snapshot/0x0052000", 0},
        {"other/snapshot/0x00520004", 0},
        {"ha/sensor/" + node + "/memory_state/config", 0},
        {"ha/sensor/vudezova_other/0x00520002_recording/config", 0},
        {"site/rec/json/camera/0x00520001/other", 0},
        {"site/rec/json/camera/0x0052000", 0},
        {"site/rec/json/camera/0x00000000", 0},
        {"site/rec/json/memory", 0},
        {"other/json/camera/0x00520001", 0},
    };
    for (const auto& c : kCases) {
        uint32_t camera = 0;
        EXPECT_EQ(RetainedCamera(c.topic, "site/rec", "ha", camera), c.camera != 0) << c.topic;
        if (c.camera) {
            EXPECT_EQ(camera, c.camera) << c.topic;
        }
    }
}

// A motion document names its snapshot by a file name in the camera's
// directory; anything else is read as no snapshot, never as a path.
TEST(BridgeDocuments, MotionDocumentsGiveTheirSnapshotOnlyAsAPlainJpeg) {
    // A bad snapshot does not refuse the document: the event still counts, with an empty path, as
    // for ../x.jpg, .jpg alone or a relative dir. A missing or zero camera ID, a state other than
    // start or end, or text that is no JSON does refuse it.
    const struct {
        const char* doc;
        bool ok, started;
        const char* path;
    } kCases[] = {
        {R"({"camera":65537,"state":"start","snapshot":"front-1.jpg","dir":"/r/front"})", true,
         true, "/r/front/front-1.jpg"},
        {R"({"camera":65537,"state":"end","snapshot":"front-1.jpg","dir":"/r/front"})", true, false,
         "/r/front/front-1.jpg"},
        {R"({"camera":65537,"state":"start","dir":"/r/front"})", true, true, ""},
        {R"({"camera":65537,"state":"start","snapshot":"../x.jpg","dir":"/r/front"})", true, true,
         ""},
        {R"({"camera":65537,"state":"start","snapshot":"a/b.jpg","dir":"/r"})", true, true, ""},
        {R"({"camera":65537,"state":"start","snapshot":"shadow","dir":"/etc"})", true, true, ""},
        {R"({"camera":65537,"state":"start","snapshot":".jpg","dir":"/r"})", true, true, ""},
        {R"({"camera":65537,"state":"start","snapshot":"a.jpg","dir":"rel"})", true, true, ""},
        {R"({"camera":65537,"state":"start","snapshot":7,"dir":"/r"})", true, true, ""},
        {R"({"camera":65537,"state":"idle"})", false, false, ""},
        {R"({"camera":65537})", false, false, ""},
        {R"({"state":"start"})", false, false, ""},
        {R"({"camera":0,"state":"start"})", false, false, ""},
        {"not json", false, false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.doc);
        MotionInfo m;
        ASSERT_EQ(ParseMotionDocument(c.doc, m), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(m.camera, 65537u);
        EXPECT_EQ(m.started, c.started);
        EXPECT_EQ(m.snapshotPath, c.path);
    }
    // Before its first event a camera's motion sensor reads off.
    CameraInfo cam;
    cam.source = 65537;
    cam.name = "door";
    Parsed idle(IdleMotionJson(cam));
    // The parser above refuses this state, so the bridge's own idle document is not taken for an
    // event.
    EXPECT_EQ(Str(idle["state"]), "idle");
    EXPECT_EQ(Num(idle["camera"]), 65537);
    EXPECT_EQ(Str(idle["name"]), "door");
}

TEST(BridgeDocuments, TheCameraDocumentCarriesTheKeyFrameAge) {
    CameraInfo cam;
    cam.source = 0x00520001;
    // While the age is not set the key is present and holds JSON null, rather than being left out.
    EXPECT_EQ(Parsed(CameraJson(cam))["keyFrameAgeMs"]->type, cJSON_NULL);
    cam.keyFrameAgeMs = 1500;
    EXPECT_EQ(cJSON_GetNumberValue(Parsed(CameraJson(cam))["keyFrameAgeMs"]), 1500);
}

} // namespace
