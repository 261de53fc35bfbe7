// A camera's events catalogue ("events.jsonl" in
// the camera's directory, see vudezova-media.h): appended line by line and
// synced, bounded in events (the oldest go, with their snapshots) and in
// what a read may cost. One camera's analysing thread owns one catalogue.
#pragma once

#include "motiondoc.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ox::media {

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
