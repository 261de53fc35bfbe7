// Serves one playback request: the recorded packets of one camera in a
// time range, as paced replies (see vudezova-media.h). Runs on the core's
// Read thread of that request.
#pragma once

#include "catalogue.h"
#include "vudezova-media.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace ox::media {

// The closed segments of a camera that overlap [fromUs, toUs), oldest
// first, from the catalogues under root. toUs 0: no end. A catalogue
// refused unread is logged.
std::vector<SegmentDoc> FindSegments(const std::string& root, uint32_t camera, int64_t fromUs,
                                     int64_t toUs, const CatalogueLog& log = {});

class CPlayer {
public:
    // Posts one reply; returns the result code.
    using ReplyFn = std::function<int(uint32_t type, const void* data, uint32_t length,
                                      const _MediaPacketDetail* detail)>;
    using LogFn = std::function<void(const std::string&)>;
    CPlayer(std::string root, ReplyFn reply, LogFn log, const std::atomic<bool>& stop)
        : m_Root(std::move(root)), m_Reply(std::move(reply)), m_Log(std::move(log)), m_Stop(stop) {}
    // Serves the request payload; always ends with a PLAY_END reply unless a
    // reply was refused (the key blocked).
    void Serve(const void* request, uint32_t length);

private:
    bool End(uint32_t status);
    std::string m_Root;
    ReplyFn m_Reply;
    LogFn m_Log;
    const std::atomic<bool>& m_Stop;
    uint32_t m_Segments = 0, m_Packets = 0;
};

} // namespace ox::media
