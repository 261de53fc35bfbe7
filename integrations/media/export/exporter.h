// Writes what a playback request brings back into files: one fragmented
// MP4 per recorded segment, named after the camera and the segment's first
// packet, packets and time stamps as they came. Handle runs on the export
// client's own thread (its kept-payload queue).
#pragma once

#include "keptqueue.h"
#include "segmentwriter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ox::media {

class CExporter {
public:
    using LogFn = std::function<void(const std::string&)>;
    CExporter(std::string directory, LogFn log)
        : m_Directory(std::move(directory)), m_Log(std::move(log)) {}
    void Handle(const KeptEvent& e);
    // Files completed so far (paths), and their frames.
    const std::vector<std::string>& Files() const { return m_Files; }
    uint64_t Frames() const { return m_Frames; }
    bool Done() const { return m_bDone; }

private:
    void Finish();
    std::string m_Directory;
    LogFn m_Log;
    std::unique_ptr<CSegmentWriter> m_pWriter;
    StreamParams m_Params;
    std::string m_Path;
    bool m_bWaitName = false;
    std::vector<std::string> m_Files;
    uint64_t m_Frames = 0;
    bool m_bDone = false;
};

} // namespace ox::media
