// One camera's motion analysis on a thread of its own. The dispatcher's
// Write only copies packets into a bounded queue (past its bound they are
// dropped up to the next key frame, never waited for); the thread decodes
// them, shrinks and analyses at most `rate` pictures a second, and posts,
// logs and catalogues the events, each start with its snapshot.
#pragma once

#include "decoder.h"
#include "eventcatalogue.h"
#include "motionsettings.h"
#include "vudezova-mutex.h"

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

namespace ox::media {

struct AnalyserCounts {
    uint64_t params = 0;   // parameters blocks taken
    uint64_t packets = 0;  // handed to the decoder
    uint64_t decoded = 0;  // pictures the decoder gave (the others it skipped)
    uint64_t pictures = 0; // analysed
    uint64_t dropped = 0;  // packets dropped for a full queue
    uint64_t errors = 0;   // packets the decoder refused
    uint64_t events = 0;
};

class CAnalyser {
public:
    using PostFn = std::function<void(const std::string& doc)>;
    using LogFn = std::function<void(const std::string& line)>;
    // camera, name: whom the events are of; the stream analysed may be
    // another source's (a camera's smaller stream).
    CAnalyser(uint32_t camera, std::string name, const CameraMotionSettings& settings,
              const MotionSettings& global, PostFn post, LogFn log);
    ~CAnalyser();
    CAnalyser(const CAnalyser&) = delete;
    CAnalyser& operator=(const CAnalyser&) = delete;

    bool Start();
    // Dispatcher thread: copies and queues; never waits for the analysis.
    void PushParams(const StreamParams& params);
    void PushPacket(const _MediaPacketDetail& detail, const void* data, uint32_t length);
    // Ends an open event, ends the thread. Main thread.
    void Stop();

    AnalyserCounts Counts() const;
    const std::string& Name() const { return m_Name; }

private:
    struct Item {
        bool bParams = false;
        StreamParams params;
        _MediaPacketDetail detail{};
        CPacket packet;
    };
    void Run();
    void Process(Item& item);
    // Whether a picture of this time is analysed (the rate's grid).
    bool Due(int64_t wallUs) const;
    void OnPicture(const AVFrame& picture, int64_t wallUs);
    void Report(Change change, const AVFrame* picture);
    void Say(const std::string& text) const { m_Log("camera " + m_Name + ": " + text); }

    const uint32_t m_Camera;
    const std::string m_Name;
    const CameraMotionSettings m_Settings;
    const uint64_t m_QueueBytes;
    PostFn m_Post;
    LogFn m_Log;

    // The thread's own.
    CDetector m_Detector;
    CDecoder m_Decoder;
    CEventCatalogue m_Catalogue;
    std::vector<uint8_t> m_Grid;
    bool m_bParams = false;       // the decoder was opened (or refused) for parameters
    bool m_bWaitKey = true;       // the decoder starts at a key frame
    bool m_bErrorSaid = false;    // one decoder error logged per stream
    int64_t m_NextUs = INT64_MIN; // the next picture analysed is from here on
    std::chrono::steady_clock::time_point m_LastPicture;
    std::atomic<uint64_t> m_Params{0}, m_Packets{0}, m_Decoded{0}, m_Pictures{0}, m_Errors{0},
        m_Events{0};

    std::thread m_Thread;
    mutable CMutex m_Mutex;
    CCondVar m_Wake; // with m_Mutex: queued, or stopping
    std::deque<Item> m_Queue GUARDED_BY(m_Mutex);
    uint64_t m_Bytes GUARDED_BY(m_Mutex) = 0;
    uint64_t m_Dropped GUARDED_BY(m_Mutex) = 0;
    bool m_bDropToKey GUARDED_BY(m_Mutex) = false;
    bool m_bStop GUARDED_BY(m_Mutex) = false;
};

} // namespace ox::media
