// One camera of the source plugin: its own thread opens the input with
// libavformat, posts every video packet as a live frame (parameters before
// each key frame) and its audio packets beside them, and reopens a lost input with a growing back-off.
// Start and Stop on the main thread; everything else on the camera's thread.
#pragma once

#include "avglue.h"
#include "ratelimit.h"
#include "timeline.h"
#include "vudezova-mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace ox::media {

struct CameraSettings {
    std::string name;      // [A-Za-z0-9_-]{1,31}
    uint32_t id = 0;       // its source ID on the bus
    std::string url;       // whatever libavformat opens
    std::string format;    // input format to force ("v4l2"), or empty
    std::string transport; // rtsp: "tcp" or "udp"
    std::string options;   // more input options, "key=value,key=value"
    bool loop = false;     // a file starts over at its end
    bool realtime = true;  // a file is sent at its own pace
    int64_t timeoutMs = 5000;
    int64_t toleranceMs = 3000;           // how far the stamps may stray from the clock
    int64_t maxPixels = int64_t(1) << 25; // width x height at most: above 8K
    int64_t retryMinMs = 500, retryMaxMs = 30000;
};

struct CameraCounts {
    uint64_t admitted = 0, admittedBytes = 0, keyFrames = 0;
    uint64_t noStream = 0, dropped = 0, throttled = 0, noMemory = 0, refusedOther = 0;
    uint64_t skipped = 0; // waited for a key frame, not posted
    uint64_t generations = 0, outages = 0;
    uint64_t discontinuities = 0; // generations begun because the stamps broke
    uint64_t audioAdmitted = 0, audioRefused = 0;
    uint64_t audioSkipped = 0; // before the video was admitted, or too large
    uint64_t Refused() const { return noStream + dropped + throttled + noMemory + refusedOther; }
};

class CCamera {
public:
    CCamera(CameraSettings settings, PluginEventFn post, uint32_t pluginId);
    ~CCamera();
    bool Start();
    void RequestStop();
    void Join();
    // Joins the thread if it ends by the deadline; false, and the thread
    // is left running, if not (a blocking open that nothing interrupts).
    bool JoinUntil(std::chrono::steady_clock::time_point deadline);
    const CameraSettings& Settings() const { return m_Settings; }
    // Read after Join.
    const CameraCounts& Counts() const { return m_Counts; }

private:
    enum class Outcome { Ended, Lost, Stopped, Unusable };
    void Run();
    bool CheckInput(std::string& url, std::string& error);
    int FindStreamInfo();
    bool PictureTooLarge(std::string& error) const;
    bool TooLargeToOpen(std::string& error);
    bool Open(std::string& error);
    Outcome Stream(std::string& error);
    void StampFilePacket(AVPacket& pkt, int64_t& lastDts) const;
    CTimeLine::Place Place(CTimeLine& timeline, const AVPacket& pkt) const;
    void NoteDiscontinuity();
    void Close();
    bool Sleep(int64_t us); // false when stopping
    void Arm() { m_DeadlineUs = NowMonoUs() + m_Settings.timeoutMs * 1000; }
    static int Interrupted(void* self);
    int Post(uint32_t classes, uint32_t type, const void* data, uint32_t length,
             const _MediaPacketDetail* detail);
    void PostParams();
    void FindAudio();
    void PostAudio(AVPacket& pkt, bool bWaitKey);
    void PostState(const char* state);
    void Log(const std::string& text);

    CameraSettings m_Settings;
    PluginEventFn m_Post;
    uint32_t m_PluginId;
    bool m_bFile;
    std::thread m_Thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int64_t> m_DeadlineUs{0};
    // With m_Wake, for sleeps that a stop ends: m_bStop is set under it, so
    // no stop falls between a sleeper's test and its wait.
    CMutex m_SleepMutex;
    CCondVar m_Wake;
    bool m_bFinished GUARDED_BY(m_SleepMutex) = false; // Run returned

    // The camera thread's own.
    AVFormatContext* m_pInput = nullptr;
    AVPacket* m_pPacket = nullptr;
    int m_Stream = -1;
    int m_AudioStream = -1; // the input's audio, when the bus carries it
    AudioParams m_Audio;
    uint32_t m_AudioSequence = 0;
    bool m_bAudioLogged = false; // its audio was said to be dropped
    // The last video packet's stamp (us) and wall time: audio is dated on
    // the video's time line from it.
    int64_t m_VideoDtsUs = INT64_MIN, m_VideoWallUs = 0;
    // The core admits EVT_MAX_LIVE_FRAMES after a key frame, audio and
    // video together: audio takes only what the rest of the video's group
    // of pictures (as long as the last one) leaves.
    uint32_t m_SinceKey = 0, m_VideoSinceKey = 0, m_LastGopVideo = 0;
    bool m_bBudgetLogged = false;
    uint32_t m_Generation = 0;
    bool m_bTooLarge = false;        // its pictures are above the cap: not retried
    uint32_t m_OpenedGeneration = 0; // the one the last opening began
    CRateLimit m_BreakLog{60000000}; // a line a minute at most
    StreamParams m_Params;
    CameraCounts m_Counts;
};

} // namespace ox::media
