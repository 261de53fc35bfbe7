// Cameras named as their settings name them: in a route's path and in a
// clip request, whose reply names the recording route of that camera and
// time; requests that must be refused, and names that could not be a path.
#include "clips.h"
#include "server.h"

#include <gtest/gtest.h>

#include <cJSON.h>

using namespace ox::live;

namespace {

// Works on the table shared by the whole process, and its steps build on each other: the renames
// at the end need the names noted at the start.
TEST(CameraNames, RoutesTakeANameWhereverTheyTakeAnId) {
    KnownCameras().Note(0x00520101, "door");
    KnownCameras().Note(0x00520102, "bad/name"); // never a path segment
    // One character over the longest name the table takes.
    KnownCameras().Note(0x00520103, std::string(32, 'x'));
    uint32_t camera = 0;
    // The paths cover both spellings of a camera, near misses of each (a misspelt name, an empty
    // segment, an extra segment, a digit out of range, an upper-case X) and a good camera with the
    // wrong tail.
    const struct {
        const char* path;
        const char* tail;
        uint32_t id; // 0: refused
    } cases[] = {
        {"/cameras/door/recording.mp4", "/recording.mp4", 0x00520101},
        {"/cameras/0x00520101/player", "/player", 0x00520101},
        {"/cameras/0x00ffffff/player", "/player", 0x00ffffff}, // an ID needs no name
        {"/cameras/dooor/player", "/player", 0},
        {"/cameras/door/x/player", "/player", 0},
        {"/cameras//player", "/player", 0},
        {"/cameras/0x0052010G/player", "/player", 0},
        {"/cameras/0X00520101/player", "/player", 0},
        {"/cameras/door/player", "/live.mp4", 0},
    };
    for (const auto& c : cases) {
        // Cleared each time so that the second check means something for a refused path: camera
        // must still be 0, not the ID left by the case before.
        camera = 0;
        EXPECT_EQ(CameraPath(c.path, c.tail, camera), c.id != 0) << c.path;
        EXPECT_EQ(camera, c.id) << c.path;
    }
    std::string file;
    // Asserted, because the checks that follow read the camera and file it fills in.
    ASSERT_TRUE(SnapshotPath("/cameras/door/events/door-20261218T201503.200Z.jpg", camera, file));
    EXPECT_EQ(camera, 0x00520101u);
    EXPECT_EQ(file, "door-20261218T201503.200Z.jpg");
    // A file part that climbs out of the events directory has to be refused even though the camera
    // is known.
    EXPECT_FALSE(SnapshotPath("/cameras/door/events/../catalogue.jsonl", camera, file));
    EXPECT_FALSE(SnapshotPath("/cameras/nobody/events/a.jpg", camera, file));
    // Renamed in the settings: the new name serves, the old one no more.
    KnownCameras().Note(0x00520101, "porch");
    EXPECT_TRUE(CameraPath("/cameras/porch/player", "/player", camera));
    EXPECT_FALSE(CameraPath("/cameras/door/player", "/player", camera));
    // A name given to another camera is that camera's now.
    KnownCameras().Note(0x00520104, "porch");
    EXPECT_TRUE(CameraPath("/cameras/porch/player", "/player", camera));
    EXPECT_EQ(camera, 0x00520104u);
    // Losing "porch" to another camera leaves the first one unnamed; its older name "door" does
    // not come back.
    EXPECT_EQ(KnownCameras().Name(0x00520101), "");
}

// Turns a member into text for comparison: strings as they are, booleans and null as words. A
// missing member, another type or a reply that does not parse gives "?", since cJSON's getters and
// type tests accept a null pointer.
std::string Field(const std::string& json, const char* key) {
    cJSON* j = cJSON_Parse(json.c_str());
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, key);
    std::string out = cJSON_IsString(v) ? v->valuestring
                      : cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? "true" : "false")
                      : cJSON_IsNull(v) ? "null"
                                        : "?";
    // The text was copied into out first, as v points into the tree freed here.
    cJSON_Delete(j);
    return out;
}

// Uses a table of its own, so names noted by other tests cannot change the outcome.
TEST(ClipRequest, RepliesWithTheRecordingRouteOrWhyNot) {
    CCameraNames names;
    names.Note(0x00010001, "yard");
    // An hour at most, and a null callback, so the first round does not ask whether anything is
    // recorded.
    ClipContext at{"http://127.0.0.1:8090/", int64_t(3600) * 1000000, nullptr};
    // The one answer for all served cases: 65537 is 0x00010001, so the name, the hex ID, the
    // number and the decimal string must all lead to this URL, with milliseconds filled in.
    const std::string url = "http://127.0.0.1:8090/cameras/0x00010001/recording.mp4"
                            "?from=2026-12-18T20:15:00.000Z&to=2026-12-18T20:16:00.500Z&download=1";
    // The errors are parts of the expected text, not the whole. The range case is 3600.001 s long,
    // just over the limit, and the last request passes 4096 bytes by the JSON around its 4096
    // letters.
    const struct {
        std::string request;
        const char* error; // nullptr: served with `url`
    } cases[] = {
        {R"({"camera":"yard","from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00.500Z"})",
         nullptr},
        {R"({"camera":"0x00010001","from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00.500Z"})",
         nullptr},
        {R"({"camera":65537,"from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00.500Z"})",
         nullptr},
        {R"({"camera":"65537","from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00.500Z"})",
         nullptr},
        {R"({"camera":"gate","from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00Z"})",
         "no camera named gate"},
        {R"({"camera":-1,"from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00Z"})", "no camera"},
        {R"({"camera":"yard","from":"2026-12-18T20:16:00Z","to":"2026-12-18T20:15:00Z"})",
         "from must come before to"},
        {R"({"camera":"yard","from":"2026-12-18T20:15:00Z","to":"2026-12-18T21:15:00.001Z"})",
         "a clip is at most 3600 s long"},
        {R"({"camera":"yard","from":"yesterday","to":"2026-12-18T20:16:00Z"})",
         "a clip request is"},
        {R"({"camera":"yard","from":"2026-12-18T20:15:00Z"})", "a clip request is"},
        {R"(["yard"])", "a clip request is"},
        {"not json", "a clip request is"},
        {"", "a clip request is"},
        {R"({"camera":"yard","note":")" + std::string(4096, 'x') + R"("})", "at most 4096 bytes"},
    };
    for (const auto& c : cases) {
        const std::string reply = ClipReply(c.request, names, at);
        // Cut to 120 characters because one request is over 4 KB.
        SCOPED_TRACE(c.request.substr(0, 120) + " -> " + reply);
        // A refusal must be valid JSON as well, so this is checked before the two kinds of reply
        // part ways.
        cJSON* parsed = cJSON_Parse(reply.c_str());
        ASSERT_NE(parsed, nullptr);
        cJSON_Delete(parsed);
        if (!c.error) {
            EXPECT_EQ(Field(reply, "ok"), "true");
            EXPECT_EQ(Field(reply, "url"), url);
            EXPECT_EQ(Field(reply, "camera"), "0x00010001");
            EXPECT_EQ(Field(reply, "name"), "yard");
        } else {
            EXPECT_EQ(Field(reply, "ok"), "false");
            EXPECT_NE(Field(reply, "error").find(c.error), std::string::npos);
        }
    }
    // Known by ID only, or nothing recorded of it.
    EXPECT_EQ(Field(ClipReply(R"({"camera":"0x00020002","from":"2026-12-18T20:15:00Z",)"
                              R"("to":"2026-12-18T20:16:00Z"})",
                              names, at),
                    "name"),
              "null");
    // The same request that was served above is refused once the callback knows only the other
    // camera.
    at.recorded = [](uint32_t camera) { return camera == 0x00020002; };
    EXPECT_EQ(Field(ClipReply(cases[0].request, names, at), "error"),
              "nothing recorded of camera 0x00010001");
}

} // namespace
