// The motion document and a camera's events catalogue ("events.jsonl" in
// the camera's directory, see vudezova-media.h): appended line by line and
// synced, bounded in events (the oldest go, with their snapshots) and in
// what a read may cost. One camera's analysing thread owns one catalogue.
#pragma once

#include "detector.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ox::media {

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

// A catalogue larger than this is not read; a line longer, skipped.
constexpr uint64_t kMaxEventsBytes = uint64_t(16) << 20;
constexpr size_t kMaxEventLine = 4096;

class CEventCatalogue {
public:
    using LogFn = std::function<void(const std::string&)>;
    CEventCatalogue(std::string dir, size_t maxEvents, LogFn log);

    // Reads what is there (nothing: no events); what it skips is logged.
    void Load();
    // Appends the line and syncs it; past maxEvents the oldest tenth goes
    // (the file rewritten, their snapshots deleted). False with errno set.
    bool Append(const MotionDoc& doc);

    // One per event, oldest first: its last line.
    const std::vector<MotionDoc>& Events() const { return m_Events; }
    const std::string& Dir() const { return m_Dir; }

private:
    void Keep(const MotionDoc& doc);
    bool Trim();

    std::string m_Dir;
    size_t m_Max;
    LogFn m_Log;
    std::vector<MotionDoc> m_Events;
    bool m_bTorn = false; // the file ends without its last line's newline
};

} // namespace ox::media
