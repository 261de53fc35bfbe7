// Live stream admission: one frame counter per source with a running
// stream, from its last key frame on. Called by posting on any thread.
#include "bus/eventbus.h"

int CEventBus::AdmitLiveFrame(uint32_t sourceId, uint8_t keyFrame) {
    CMutexLock lock(m_StreamMutex);
    auto it = m_Streams.find(sourceId);
    if (keyFrame == 1) {
        if (it == m_Streams.end())
            it = m_Streams.emplace(sourceId, 0).first;
        else
            it->second = 0;
    } else {
        if (it == m_Streams.end())
            return EVR_NO_STREAM;
        if (it->second >= EVT_MAX_LIVE_FRAMES) {
            m_Streams.erase(it);
            return EVR_STREAM_DROPPED;
        }
        ++it->second;
    }
    // Tested last, so throttling ends a stream even on its key frame.
    if (m_bThrottling.load()) {
        m_Streams.erase(it);
        return EVR_THROTTLED;
    }
    return EVR_OK;
}

void CEventBus::RemoveStream(uint32_t sourceId) {
    CMutexLock lock(m_StreamMutex);
    m_Streams.erase(sourceId);
}
