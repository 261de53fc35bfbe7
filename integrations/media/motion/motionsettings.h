// media-motion.conf, read with the SDK's settings reader on the main
// thread in Load: settings for every camera, each one overridable per
// camera as NAME.key. A bad value gets one log line (the reader's) and the
// default.
#pragma once

#include "detector.h"
#include "vudezova-settings.h"

#include <map>
#include <string>
#include <vector>

namespace ox::media {

struct CameraMotionSettings {
    DetectorSettings detector;
    int rate = 10;              // pictures analysed per second, at most
    bool keyFramesOnly = false; // decode only key frames (a camera's main stream)
};

struct MotionSettings {
    std::string directory = "recordings"; // the recorder's: camera directories
    std::vector<std::string> cameras;     // empty: every camera on the bus
    CameraMotionSettings defaults;
    std::map<std::string, CameraMotionSettings> byCamera;
    int64_t maxPixels = 3840 * 2160; // a larger picture is not decoded
    uint64_t queueBytes = 8u << 20;  // per camera, packets waiting to be decoded
    size_t maxEvents = 10000;        // per camera, in its events catalogue
    size_t maxCameras = 32;

    // The camera's settings, or none when it is not watched.
    const CameraMotionSettings* For(const std::string& name) const;
};

// The settings from a reader that has read its file (vdz_settings_read or
// _parse); calls vdz_settings_done, which logs the keys nobody asked for.
MotionSettings TakeMotionSettings(vdz_settings& s);

} // namespace ox::media
