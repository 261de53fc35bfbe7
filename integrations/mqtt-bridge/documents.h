// The bridge's JSON documents, published beside the core's XML: the
// inventory, the settings, the memory status, the streams, each camera's
// state and its recorded segments; and the Home Assistant MQTT discovery
// documents that describe them. Pure functions from what the bridge knows
// to text; the bridge thread and the dispatcher call them.
#pragma once

#include "busview.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ox::integ {

// What the bridge knows of one camera (a source of live frames, or of the
// media convention's camera and segment documents).
struct CameraInfo {
    uint32_t source = 0;
    std::string name;           // from the camera document; "" when none came
    std::string sourceState;    // the camera document's state
    int64_t frames = -1;        // admitted, from the camera document; -1 unknown
    int64_t refused = -1;       // refused, from the camera document; -1 unknown
    std::string streamState;    // inferred from the frames: running, dropped, ...
    std::string lastSegment;    // the last segment document, "" when none
    int64_t keyFrameAgeMs = -1; // since its last key frame on the bus; -1 none yet
    bool motion = false;        // a motion document came: its entities are announced
};

std::string InventoryJson(const BusSnapshot& s);
std::string SettingsJson(const BusSnapshot& s);
std::string MemoryJson(const BusSnapshot& s, uint64_t residentBytes);
// `names`: the cameras' names by source; a stream without one is named by its ID.
std::string StreamsJson(const BusSnapshot& s, const std::map<uint32_t, std::string>& names = {});
// {"source":"0x00010001","name":...,"state":...,"stream":...,"frames":...,
//  "refused":...,"keyFrameAgeMs":...,"lastSegment":...}; "state" is the recording state: the
// source's own when it is not streaming, else "recording" for a running
// stream or the inferred state (dropped, throttled, stopped).
std::string CameraJson(const CameraInfo& c);

// The "camera" of a media segment or camera document (a JSON object), or
// false when the text is none.
bool MediaDocumentCamera(std::string_view doc, uint32_t& camera);
// A camera document's name, state, frames and refused into c.
bool ApplyCameraDocument(std::string_view doc, CameraInfo& c);

// A motion document (the media convention's) as the bridge needs it: its
// camera, whether the event started, and its snapshot's path ("" when it
// has none, or names no plain .jpg file of its directory).
struct MotionInfo {
    uint32_t camera = 0;
    bool started = false;
    std::string snapshotPath;
};
bool ParseMotionDocument(std::string_view doc, MotionInfo& m);
// What a camera's motion state says before its first event of this start:
// no event is under way, whatever a crash left retained.
std::string IdleMotionJson(const CameraInfo& c);

struct Discovery {
    std::string topic;
    std::string payload;
};
// Discovery documents under `prefix` for the recorder itself (its memory
// state and resident memory) and for one camera (recording state, frames
// refused, last segment), each with the bridge's availability topic.
std::vector<Discovery> RecorderDiscovery(const std::string& prefix, const std::string& root,
                                         const std::string& coreVersion);
std::vector<Discovery> CameraDiscovery(const std::string& prefix, const std::string& root,
                                       const CameraInfo& c);
// A camera's motion `binary_sensor` and the `image` of its last event's
// snapshot, announced once its first motion document came.
std::vector<Discovery> MotionDiscovery(const std::string& prefix, const std::string& root,
                                       const CameraInfo& c);

// Home Assistant's device ID of the recorder at this device root.
std::string DiscoveryNode(const std::string& root);
// The camera a retained topic of ours is about: the camera document, its
// segment, motion state and snapshot, or a camera's discovery config;
// false for any other topic.
bool RetainedCamera(const std::string& topic, const std::string& root, const std::string& prefix,
                    uint32_t& source);

// Topic names of the documents under the device root.
std::string CameraTopic(const std::string& root, uint32_t source);
std::string SegmentTopic(const std::string& root, uint32_t source);
std::string MotionTopic(const std::string& root, uint32_t source);
std::string SnapshotTopic(const std::string& root, uint32_t source); // the JPEG's bytes

} // namespace ox::integ
