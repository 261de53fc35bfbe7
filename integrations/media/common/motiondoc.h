// The motion document of the media convention (vudezova-media.h): what a
// motion detector posts when an event starts and ends, and each line of a
// camera's events catalogue. Plain data and its JSON; the detector writes
// it, retention and whoever shows events read it.
#pragma once

#include <cstdint>
#include <string>

namespace ox::media {

// Picture coordinates, 0..1 from the top left.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    bool Empty() const { return w <= 0 || h <= 0; }
    Box Union(const Box& o) const;
};

struct MotionDoc {
    uint32_t camera = 0;
    std::string name;
    bool ended = false;             // "state": "end"
    int64_t startUs = 0, endUs = 0; // UTC microseconds; endUs only when ended
    double score = 0;
    Box box;
    std::string snapshot; // a file name in dir, or none
    std::string dir;
};

std::string ToJson(const MotionDoc& doc);
bool FromJson(const std::string& text, MotionDoc& doc);

// An events catalogue larger than this is not read; a line longer, skipped.
constexpr uint64_t kMaxEventsBytes = uint64_t(16) << 20;
constexpr size_t kMaxEventLine = 4096;

// A file name of the camera's own directory: no path, not hidden.
bool PlainFileName(const std::string& file);

} // namespace ox::media
