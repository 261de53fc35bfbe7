// Serves one playback request: the recorded packets of one camera in a
// time range, as paced replies (see vudezova-media.h). Runs on the core's
// Read thread of that request.
#pragma once

#include "catalogue.h"
#include "segmentindex.h"
#include "vudezova-media.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace ox::media {

// A request payload checked and copied out; false with why set.
bool ParsePlayRequest(const void* data, uint32_t length, _MediaPlayRequest& req, std::string& why);

class CPlayer {
public:
    // Posts one reply; returns the result code.
    using ReplyFn = std::function<int(uint32_t type, const void* data, uint32_t length,
                                      const _MediaPacketDetail* detail)>;
    using LogFn = std::function<void(const std::string&)>;
    CPlayer(CSegmentIndex& index, ReplyFn reply, LogFn log, const std::atomic<bool>& stop)
        : m_Index(index), m_Reply(std::move(reply)), m_Log(std::move(log)), m_Stop(stop) {}
    // Serves the request payload; always ends with a PLAY_END reply unless a
    // reply was refused (the key blocked). False for a malformed request
    // (answered VDZ_PLAY_BAD), with what was wrong in `why`; it is for the
    // caller to log, at a bounded rate.
    bool Serve(const void* request, uint32_t length, std::string& why);
    // Answers with nothing but a PLAY_END of that status (VDZ_PLAY_BUSY).
    void Refuse(uint32_t status) { End(status); }

private:
    bool End(uint32_t status);
    CSegmentIndex& m_Index;
    ReplyFn m_Reply;
    LogFn m_Log;
    const std::atomic<bool>& m_Stop;
    uint32_t m_Segments = 0, m_Packets = 0;
};

} // namespace ox::media
