// A camera's thread: open, stream, reopen.
#include "camera.h"

#include "inbandparams.h"
#include "json.h"
#include "lookup.h"
#include "pluginglue.h"
#include "shownurl.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <random>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace ox::media {

namespace {
constexpr int64_t kStateEveryUs = 5'000'000;
constexpr const char* kWaitingForKey = "waiting for a key frame";

// FFmpeg asks on every read whether to give up: a coarse clock (the same
// time line, at most a tick behind) is enough for a timeout of seconds and
// reads no hardware timer.
int64_t CoarseMonoUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Probing a stream decodes its first pictures and reads ahead: at 1080p a
// few megabytes per camera while it lasts. Bounded in bytes and time, and
// at most kMaxProbes cameras at once, so that many cameras opening
// together (start-up, the end of an outage) stay under the core's memory
// limit instead of making it throttle live video. A camera's own options
// may set other bounds.
constexpr const char* kProbeBytes = "1048576";
constexpr const char* kProbeMicroseconds = "1000000";
constexpr int kMaxProbes = 2;
CMutex g_ProbeMutex;
CCondVar g_ProbeDone;
int g_Probes GUARDED_BY(g_ProbeMutex) = 0;

int SetProbeBounds(AVDictionary** options) {
    int rc = av_dict_set(options, "probesize", kProbeBytes, AV_DICT_DONT_OVERWRITE);
    if (rc >= 0)
        rc = av_dict_set(options, "analyzeduration", kProbeMicroseconds, AV_DICT_DONT_OVERWRITE);
    return rc;
}

// One of the kMaxProbes places, held while it exists; none when the camera
// stops while it waits.
class CProbeSlot {
public:
    explicit CProbeSlot(const std::atomic<bool>& stop) {
        CMutexLock lock(g_ProbeMutex);
        while (g_Probes >= kMaxProbes) {
            if (stop.load())
                return;
            // Timed: a stop wakes the camera's own condition, not this one.
            g_ProbeDone.WaitUntil(g_ProbeMutex,
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        }
        ++g_Probes;
        m_bHeld = true;
    }
    ~CProbeSlot() {
        if (!m_bHeld)
            return;
        {
            CMutexLock lock(g_ProbeMutex);
            --g_Probes;
        }
        g_ProbeDone.NotifyOne();
    }
    bool Held() const { return m_bHeld; }

private:
    bool m_bHeld = false;
};

// A packet's detail as the demuxer gave its stamps; the caller adds the
// flags, key-frame byte, sequence and wall time.
_MediaPacketDetail DetailOf(const AVPacket& pkt, uint32_t generation, uint32_t codec,
                            AVRational timeBase) {
    _MediaPacketDetail d;
    std::memset(&d, 0, sizeof d);
    d.size = VDZ_MEDIA_PACKET_SIZE;
    d.version = VDZ_MEDIA_VERSION;
    d.generation = generation;
    d.codec = codec;
    d.pts = pkt.pts == AV_NOPTS_VALUE ? VDZ_NO_TIMESTAMP : pkt.pts;
    d.dts = pkt.dts == AV_NOPTS_VALUE ? VDZ_NO_TIMESTAMP : pkt.dts;
    d.duration = pkt.duration > 0 ? pkt.duration : 0;
    d.timeBaseNum = uint32_t(timeBase.num);
    d.timeBaseDen = uint32_t(timeBase.den);
    return d;
}

// A back-off with up to a quarter taken off at random: cameras that lost
// their network together do not come back in one burst.
int64_t Jittered(int64_t us) {
    thread_local std::minstd_rand random(std::random_device{}());
    return us - int64_t(std::uniform_int_distribution<int64_t>(0, us / 4)(random));
}
} // namespace

CCamera::CCamera(CameraSettings settings, PluginEventFn post, uint32_t pluginId)
    : m_Settings(std::move(settings)), m_Post(post), m_PluginId(pluginId) {
    const std::string& u = m_Settings.url;
    m_bFile = u.find("://") == std::string::npos || u.rfind("file:", 0) == 0;
}

// Close touches what the camera's thread owns, so it comes after Join. All three calls do nothing
// harmful when the thread never started or has already been joined.
CCamera::~CCamera() {
    RequestStop();
    Join();
    Close();
}

bool CCamera::Start() {
    try {
        m_Thread = std::thread([this] {
            Run();
            {
                CMutexLock lock(m_SleepMutex);
                m_bFinished = true;
            }
            m_Wake.NotifyAll();
        });
    } catch (...) {
        return false;
    }
    return true;
}

// Separate from Join so that a caller with several cameras can tell them all to stop first and
// then wait while they wind down side by side.
void CCamera::RequestStop() {
    {
        CMutexLock lock(m_SleepMutex);
        m_bStop = true;
    }
    m_Wake.NotifyAll();
}

void CCamera::Join() {
    if (m_Thread.joinable())
        m_Thread.join();
}

bool CCamera::JoinUntil(std::chrono::steady_clock::time_point deadline) {
    {
        CMutexLock lock(m_SleepMutex);
        while (!m_bFinished && m_Wake.WaitUntil(m_SleepMutex, deadline)) {
        }
        if (!m_bFinished)
            return false;
    }
    Join();
    return true;
}

// The deadline is fixed before the wait, so a spurious wake-up goes back to waiting for the
// remainder and does not lengthen the sleep.
bool CCamera::Sleep(int64_t us) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    CMutexLock lock(m_SleepMutex);
    while (!m_bStop.load())
        if (!m_Wake.WaitUntil(m_SleepMutex, deadline))
            return !m_bStop.load();
    return false;
}

int CCamera::Interrupted(void* self) {
    auto* c = static_cast<CCamera*>(self);
    return c->m_bStop.load() || CoarseMonoUs() > c->m_DeadlineUs.load();
}

void CCamera::Log(const std::string& text) {
    ox::integ::PostLog(m_Post, m_PluginId, "media source: camera " + m_Settings.name + ": " + text);
}

// Returns the bus's verdict, which Stream counts for packets. Parameters and state documents pass
// no detail and ignore the result.
int CCamera::Post(uint32_t classes, uint32_t type, const void* data, uint32_t length,
                  const _MediaPacketDetail* detail) {
    _EventParmsIn in = vdz_event(m_Settings.id, classes, type, data, length);
    if (detail)
        vdz_media_put_packet(&in.detail, detail);
    return vdz_post(m_Post, &in);
}

// The audio parameters follow the video's every time, so whoever holds
// the video's parameters for a generation holds the audio's as well.
void CCamera::PostParams() {
    std::vector<uint8_t> payload = EncodeParams(m_Params);
    Post(EVT_VIDEO, VDZ_MEDIA_TYPE_PARAMS, payload.data(), uint32_t(payload.size()), nullptr);
    if (m_AudioStream < 0)
        return;
    m_Audio.generation = m_Generation;
    payload = EncodeAudioParams(m_Audio);
    Post(EVT_VIDEO, VDZ_MEDIA_TYPE_AUDIO_PARAMS, payload.data(), uint32_t(payload.size()), nullptr);
}

// The audio stream that goes with the video, if the bus can carry it; one
// line per camera for audio it cannot, the video streams as before.
void CCamera::FindAudio() {
    m_AudioStream = -1;
    const int rc = av_find_best_stream(m_pInput, AVMEDIA_TYPE_AUDIO, -1, m_Stream, nullptr, 0);
    if (rc < 0)
        return;
    std::string why;
    if (!AudioParamsFromStream(*m_pInput->streams[rc], m_Generation, m_Audio, why)) {
        if (!m_bAudioLogged)
            Log("its audio is dropped: " + why);
        m_bAudioLogged = true;
        return;
    }
    m_AudioStream = rc;
}

// An audio packet goes out only while the video is admitted (the core
// would refuse it anyway) and never with the key-frame byte set, so it
// can neither start nor restart the camera's stream.
void CCamera::PostAudio(AVPacket& pkt, bool bWaitKey) {
    if (bWaitKey || pkt.size > int(VDZ_MEDIA_MAX_AUDIO_PACKET) || m_VideoDtsUs == INT64_MIN) {
        ++m_Counts.audioSkipped;
        return;
    }
    // Before a whole group of pictures was seen, audio takes half.
    const uint32_t rest = m_LastGopVideo == 0                ? EVT_MAX_LIVE_FRAMES / 2
                          : m_LastGopVideo > m_VideoSinceKey ? m_LastGopVideo - m_VideoSinceKey
                                                             : 0;
    if (uint64_t(m_SinceKey) + rest + 2 >= EVT_MAX_LIVE_FRAMES) {
        ++m_Counts.audioSkipped;
        if (!m_bBudgetLogged)
            Log("its key frames come too far apart to post all of its audio as well (the core "
                "admits " +
                std::to_string(EVT_MAX_LIVE_FRAMES) +
                " packets after a key frame): audio is left out before each key frame");
        m_bBudgetLogged = true;
        return;
    }
    const int64_t dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
    const int64_t now = NowWallUs();
    int64_t wall = now;
    bool arrival = true;
    if (dts != AV_NOPTS_VALUE) {
        const int64_t dtsUs =
            av_rescale_q_rnd(dts, m_Audio.timeBase, AVRational{1, 1000000},
                             AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        int64_t delta = 0, at = 0;
        if (!__builtin_sub_overflow(dtsUs, m_VideoDtsUs, &delta) &&
            !__builtin_add_overflow(m_VideoWallUs, delta, &at)) {
            // A file read fast has no clock to stay near.
            const bool fast = m_bFile && !m_Settings.realtime;
            const int64_t stray = at > now ? at - now : now - at;
            if (fast || stray <= m_Settings.toleranceMs * 1000) {
                wall = at;
                arrival = false;
            }
        }
    }
    _MediaPacketDetail d = DetailOf(pkt, m_Generation, m_Audio.codec, m_Audio.timeBase);
    d.flags = uint8_t((m_AudioSequence == 0 ? VDZ_PACKET_DISCONTINUITY : 0) |
                      ((pkt.flags & AV_PKT_FLAG_CORRUPT) ? VDZ_PACKET_CORRUPT : 0) |
                      (arrival ? VDZ_PACKET_ARRIVAL : 0));
    d.keyFrame = 0;
    vdz_media_set_packet_stream(&d, VDZ_MEDIA_AUDIO, uint8_t(m_AudioStream));
    d.sequence = m_AudioSequence++;
    d.wallUs = wall;
    if (Post(EVT_VIDEO, VDZ_MEDIA_TYPE_AUDIO, pkt.data, uint32_t(pkt.size), &d) == EVR_OK) {
        ++m_Counts.audioAdmitted;
        ++m_SinceKey;
    } else {
        ++m_Counts.audioRefused; // the video's next post finds out why
    }
}

// Only the name is escaped; state must be text that needs no JSON escaping. The counts run over
// the camera's whole life and are not reset by a reopen.
void CCamera::PostState(const char* state) {
    std::string doc = "{\"camera\":" + std::to_string(m_Settings.id) +
                      ",\"name\":" + ox::integ::JsonString(m_Settings.name) + ",\"state\":\"" +
                      state + "\",\"generation\":" + std::to_string(m_Generation) +
                      ",\"codec\":\"" + CodecName(m_Params.codec) +
                      "\",\"width\":" + std::to_string(m_Params.width) +
                      ",\"height\":" + std::to_string(m_Params.height) +
                      ",\"frames\":" + std::to_string(m_Counts.admitted) +
                      ",\"refused\":" + std::to_string(m_Counts.Refused()) + "}";
    Post(EVT_SUB4, VDZ_MEDIA_TYPE_CAMERA, doc.data(), uint32_t(doc.size()), nullptr);
}

// What libavformat may open without blocking where nothing interrupts it:
// a plain file only when it is a regular one (a FIFO would block the open
// until a writer comes), a network host only once its lookup answered
// within the time-out. A device (a forced format) opens as it is.
bool CCamera::CheckInput(std::string& url, std::string& error) {
    url = m_Settings.url;
    if (m_bFile && m_Settings.format.empty()) {
        const std::string path = url.rfind("file:", 0) == 0 ? url.substr(5) : url;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = std::string("cannot open: ") + strerror(errno);
            return false;
        }
        struct stat st;
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        if (!regular)
            error = "it is no regular file";
        return regular;
    }
    if (m_bFile)
        return true;
    return ResolveUrl(url, m_Settings.timeoutMs * 1000, m_bStop, url, error);
}

bool CCamera::Open(std::string& error) {
    Close();
    m_pInput = avformat_alloc_context();
    m_pPacket = av_packet_alloc();
    if (m_pInput == nullptr || m_pPacket == nullptr) {
        error = "out of memory";
        return false;
    }
    m_pInput->interrupt_callback.callback = &CCamera::Interrupted;
    m_pInput->interrupt_callback.opaque = this;
    const AVInputFormat* format = nullptr;
    if (!m_Settings.format.empty()) {
        format = av_find_input_format(m_Settings.format.c_str());
        if (format == nullptr) {
            error = "no input format '" + m_Settings.format + "'";
            return false;
        }
    }
    AVDictionary* options = nullptr;
    int rc = 0;
    if (!m_Settings.options.empty())
        rc = av_dict_parse_string(&options, m_Settings.options.c_str(), "=", ",", 0);
    if (rc >= 0 && !m_Settings.transport.empty())
        rc = av_dict_set(&options, "rtsp_transport", m_Settings.transport.c_str(), 0);
    if (rc >= 0)
        rc = SetProbeBounds(&options);
    if (rc < 0) {
        av_dict_free(&options);
        error = "bad input options: " + AvError(rc);
        return false;
    }
    std::string url;
    if (!CheckInput(url, error)) {
        av_dict_free(&options);
        return false;
    }
    Arm();
    rc = avformat_open_input(&m_pInput, url.c_str(), format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = AvError(rc); // the context was freed
        return false;
    }
    CProbeSlot slot(m_bStop);
    if (!slot.Held()) {
        error = "stopping";
        return false;
    }
    Arm();
    // What the container claims is refused before the probe decodes any of it.
    if (TooLargeToOpen(error))
        return false;
    rc = FindStreamInfo();
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The probe's pictures were freed into this thread's heap arena, where
    // they stay resident (pictures this large are placed in the heap once
    // the first one freed has raised malloc's threshold); at every reconnect
    // of every camera. A whole trim here, once per opening, gives them back.
    // Under a sanitizer its allocator holds the heap, and glibc's trim of
    // arenas nobody set up aborts a thread's exit.
    malloc_trim(0);
#endif
    if (rc < 0) {
        error = "cannot read the streams: " + AvError(rc);
        return false;
    }
    rc = av_find_best_stream(m_pInput, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (rc < 0) {
        error = "no video stream: " + AvError(rc);
        return false;
    }
    m_Stream = rc;
    return !TooLargeToOpen(error);
}

// The stream probe decodes a few frames: its decoders take the picture cap
// too, so a camera's claim of a huge picture costs nothing to refuse. They
// decode on the camera's thread alone: a decoder's own threads, new ones at
// every reconnect, each fill a heap arena of their own with pictures that
// stays resident after they end.
int CCamera::FindStreamInfo() {
    std::vector<AVDictionary*> options(m_pInput->nb_streams, nullptr);
    int rc = 0;
    for (AVDictionary*& o : options) {
        if (rc >= 0)
            rc = av_dict_set_int(&o, "max_pixels", m_Settings.maxPixels, 0);
        if (rc >= 0)
            rc = av_dict_set(&o, "threads", "1", 0);
    }
    if (rc >= 0)
        rc = avformat_find_stream_info(m_pInput, options.empty() ? nullptr : options.data());
    for (AVDictionary*& o : options)
        av_dict_free(&o);
    return rc;
}

// Refused at the opening, once: a camera that sends such pictures is not
// tried again. Before the stream is chosen, any video stream's claim counts.
bool CCamera::TooLargeToOpen(std::string& error) {
    for (unsigned i = 0; i < m_pInput->nb_streams; ++i) {
        const AVCodecParameters& par = *m_pInput->streams[i]->codecpar;
        if (par.codec_type != AVMEDIA_TYPE_VIDEO || (m_Stream >= 0 && int(i) != m_Stream))
            continue;
        m_Params.width = par.width > 0 ? uint32_t(par.width) : 0;
        m_Params.height = par.height > 0 ? uint32_t(par.height) : 0;
        if ((m_bTooLarge = PictureTooLarge(error)))
            return true;
    }
    return false;
}

bool CCamera::PictureTooLarge(std::string& error) const {
    if (uint64_t(m_Params.width) * m_Params.height <= uint64_t(m_Settings.maxPixels))
        return false;
    error = "its pictures of " + std::to_string(m_Params.width) + "x" +
            std::to_string(m_Params.height) + " are larger than the " +
            std::to_string(m_Settings.maxPixels) + " pixels allowed (max_pixels)";
    return true;
}

void CCamera::Close() {
    if (m_pInput)
        avformat_close_input(&m_pInput);
    av_packet_free(&m_pPacket);
    m_Stream = -1;
    m_AudioStream = -1;
}

// A file without stamps (a raw stream) is paced by its frame rate: each
// packet takes the last one's stamp plus its duration.
void CCamera::StampFilePacket(AVPacket& pkt, int64_t& lastDts) const {
    if (pkt.dts != AV_NOPTS_VALUE || pkt.pts != AV_NOPTS_VALUE) {
        lastDts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
        return;
    }
    int64_t step = pkt.duration;
    if (step <= 0) {
        AVRational rate = m_Params.frameRate.num > 0 && m_Params.frameRate.den > 0
                              ? m_Params.frameRate
                              : AVRational{25, 1};
        step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), m_Params.timeBase));
    }
    lastDts = lastDts == AV_NOPTS_VALUE ? 0 : lastDts + step;
    pkt.dts = pkt.pts = lastDts;
    if (pkt.duration <= 0)
        pkt.duration = step;
}

CTimeLine::Place CCamera::Place(CTimeLine& timeline, const AVPacket& pkt) const {
    const int64_t dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
    int64_t dtsUs = CTimeLine::kNoStamp;
    if (dts != AV_NOPTS_VALUE)
        dtsUs = av_rescale_q_rnd(dts, m_Params.timeBase, AVRational{1, 1000000},
                                 AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return timeline.Next(dtsUs, NowMonoUs(), NowWallUs());
}

void CCamera::NoteDiscontinuity() {
    ++m_Generation;
    ++m_Counts.generations;
    ++m_Counts.discontinuities;
    m_Params.generation = m_Generation;
    uint64_t count = 0;
    if (m_BreakLog.Note(NowMonoUs(), count))
        Log("its time stamps broke off (" + std::to_string(count) +
            (count == 1 ? " time" : " times") + "): a new generation starts on the clock's time");
}

CCamera::Outcome CCamera::Stream(std::string& error) {
    AVStream* st = m_pInput->streams[m_Stream];
    m_Params = ParamsFromStream(*st, m_Generation, m_Settings.name);
    if (m_Params.codec == VDZ_CODEC_UNKNOWN) {
        error = std::string("its codec ") + avcodec_get_name(st->codecpar->codec_id) +
                " is not one the recorder can carry";
        return Outcome::Unusable;
    }
    if (m_Params.timeBase.num <= 0 || m_Params.timeBase.den <= 0) {
        error = "its stream has no time base";
        return Outcome::Unusable;
    }
    if (PictureTooLarge(error))
        return Outcome::Unusable;
    FindAudio();
    m_AudioSequence = 0;
    m_SinceKey = m_VideoSinceKey = m_LastGopVideo = 0;
    m_VideoDtsUs = INT64_MIN;
    PostParams();
    PostState("streaming");
    bool bWaitKey = true, bFirst = true, bDiscontinuity = true, bInBandLogged = false;
    CTimeLine timeline(m_Settings.toleranceMs * 1000, !m_bFile ? CTimeLine::Input::Live
                                                      : m_Settings.realtime
                                                          ? CTimeLine::Input::Paced
                                                          : CTimeLine::Input::Fast);
    int64_t fileDts = AV_NOPTS_VALUE;
    uint32_t sequence = 0;
    // The document again every few seconds, so that its counts stay
    // current; "waiting for a key frame" once a time-out passes without one.
    const char* state = "streaming";
    int64_t nextStateUs = NowMonoUs() + kStateEveryUs, waitKeyUs = NowMonoUs();
    for (;;) {
        if (NowMonoUs() >= nextStateUs) {
            nextStateUs = NowMonoUs() + kStateEveryUs;
            PostState(state);
        }
        Arm();
        int rc = av_read_frame(m_pInput, m_pPacket);
        if (m_bStop) {
            av_packet_unref(m_pPacket);
            return Outcome::Stopped;
        }
        if (rc == AVERROR_EOF) {
            error = "end of input";
            return m_bFile ? Outcome::Ended : Outcome::Lost;
        }
        if (rc < 0) {
            error = AvError(rc);
            return Outcome::Lost;
        }
        AVPacket* pkt = m_pPacket;
        if (pkt->stream_index == m_AudioStream && m_AudioStream >= 0 && pkt->size > 0) {
            PostAudio(*pkt, bWaitKey);
            av_packet_unref(pkt);
            continue;
        }
        if (pkt->stream_index != m_Stream || pkt->size <= 0) {
            av_packet_unref(pkt);
            continue;
        }
        size_t extraSize = 0;
        const uint8_t* extra = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &extraSize);
        if (extra && extraSize > 0)
            m_Params.extradata.assign(extra, extra + extraSize);
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        if (m_bFile)
            StampFilePacket(*pkt, fileDts);
        const CTimeLine::Place place = Place(timeline, *pkt);
        if (place.discontinuity && !bFirst) {
            // The stamps broke: what follows is a new generation, anchored
            // anew, with its parameters ahead of it.
            NoteDiscontinuity();
            sequence = 0;
            m_AudioSequence = 0;
            bDiscontinuity = true;
            if (!bWaitKey)
                PostParams();
        }
        bFirst = false;
        if (m_bFile && m_Settings.realtime && !place.discontinuity) {
            int64_t wait = place.dueMonoUs - NowMonoUs();
            if (wait > 0 && !Sleep(wait)) {
                av_packet_unref(pkt);
                return Outcome::Stopped;
            }
        }
        if (bWaitKey && !key) {
            ++m_Counts.skipped;
            av_packet_unref(pkt);
            if (state != kWaitingForKey && NowMonoUs() - waitKeyUs > m_Settings.timeoutMs * 1000) {
                state = kWaitingForKey;
                Log("no key frame for " + std::to_string(m_Settings.timeoutMs) + " ms: " + state);
                PostState(state);
            }
            continue;
        }
        if (key && m_Params.extradata.empty() && InBandCodec(m_Params.codec)) {
            // Parameter sets only in band: without them in the parameters
            // the recorder's file would not play.
            std::string why;
            if (RecoverInBandParams(*st->codecpar, *pkt, m_Params, why)) {
                if (PictureTooLarge(error)) {
                    av_packet_unref(pkt);
                    return Outcome::Unusable;
                }
                Log(std::string("took its codec parameters from its stream: ") +
                    CodecName(m_Params.codec) + " " + std::to_string(m_Params.width) + "x" +
                    std::to_string(m_Params.height));
            } else if (!bInBandLogged) {
                bInBandLogged = true;
                Log("its stream has no codec parameters yet: " + why);
            }
        }
        if (key)
            PostParams();
        _MediaPacketDetail d = DetailOf(*pkt, m_Generation, m_Params.codec, m_Params.timeBase);
        d.flags = uint8_t(
            (bDiscontinuity ? VDZ_PACKET_DISCONTINUITY : 0) |
            ((pkt->flags & AV_PKT_FLAG_CORRUPT) ? VDZ_PACKET_CORRUPT : 0) |
            (bDiscontinuity && m_Generation != m_OpenedGeneration ? VDZ_PACKET_TIMELINE : 0) |
            (place.arrival ? VDZ_PACKET_ARRIVAL : 0));
        d.keyFrame = key ? 1 : 0;
        d.sequence = sequence++;
        d.wallUs = place.wallUs;
        const int64_t dtsIn = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (dtsIn != AV_NOPTS_VALUE) {
            m_VideoDtsUs = av_rescale_q_rnd(dtsIn, m_Params.timeBase, AVRational{1, 1000000},
                                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
            m_VideoWallUs = place.wallUs;
        }
        int result = Post(EVT_VIDEO, VDZ_MEDIA_TYPE_PACKET, pkt->data, uint32_t(pkt->size), &d);
        if (result == EVR_OK) {
            if (key) {
                // A group cut short by a refusal says nothing of its length.
                if (!bWaitKey)
                    m_LastGopVideo = m_VideoSinceKey + 1;
                m_SinceKey = m_VideoSinceKey = 0;
            } else {
                ++m_SinceKey;
                ++m_VideoSinceKey;
            }
            ++m_Counts.admitted;
            m_Counts.admittedBytes += uint64_t(pkt->size);
            m_Counts.keyFrames += key;
            if (state == kWaitingForKey) {
                state = "streaming";
                PostState(state);
            }
            bWaitKey = false;
            bDiscontinuity = false;
        } else {
            switch (result) {
            case EVR_NO_STREAM: ++m_Counts.noStream; break;
            case EVR_STREAM_DROPPED: ++m_Counts.dropped; break;
            case EVR_THROTTLED: ++m_Counts.throttled; break;
            case EVR_NO_MEMORY: ++m_Counts.noMemory; break;
            default: ++m_Counts.refusedOther; break;
            }
            // The core has no stream for us now; only a key frame starts one.
            if (!bWaitKey)
                waitKeyUs = NowMonoUs();
            bWaitKey = true;
        }
        av_packet_unref(pkt);
    }
}

void CCamera::Run() {
    NameThreadForCamera(m_Settings.name); // FFmpeg's lines name the camera
    const std::string where = ShownUrl(m_Settings.url);
    bool bOutage = false;
    uint64_t attempts = 0;
    int64_t backoff = m_Settings.retryMinMs * 1000, outageStart = 0;
    PostState("connecting");
    while (!m_bStop) {
        std::string error;
        if (!Open(error)) {
            Close();
            if (m_bStop)
                break;
            if (m_bTooLarge) {
                Log("cannot stream " + where + ": " + error);
                PostState("ended");
                Sleep(INT64_C(1) << 50); // until the plugin closes
                break;
            }
            if (!bOutage) {
                bOutage = true;
                outageStart = NowMonoUs();
                ++m_Counts.outages;
                Log("cannot open " + where + ": " + error + "; retrying with a growing back-off");
                PostState("retrying");
            }
            ++attempts;
            if (!Sleep(Jittered(backoff)))
                break;
            backoff = std::min(backoff * 2, m_Settings.retryMaxMs * 1000);
            continue;
        }
        if (bOutage) {
            Log("streaming again after " + std::to_string(attempts) + " attempts in " +
                std::to_string((NowMonoUs() - outageStart) / 1000000) + " s");
            bOutage = false;
        } else {
            Log("streaming " + where);
        }
        attempts = 0;
        backoff = m_Settings.retryMinMs * 1000;
        ++m_Generation;
        ++m_Counts.generations;
        m_OpenedGeneration = m_Generation;
        Outcome outcome = Stream(error);
        Close();
        if (outcome == Outcome::Stopped)
            break;
        if (outcome == Outcome::Unusable) {
            Log("cannot stream " + where + ": " + error);
            PostState("ended");
            Sleep(INT64_C(1) << 50);
            break;
        }
        if (outcome == Outcome::Ended) {
            if (m_Settings.loop)
                continue;
            Log("end of " + where);
            PostState("ended");
            Sleep(INT64_C(1) << 50); // until the plugin closes
            break;
        }
        bOutage = true;
        outageStart = NowMonoUs();
        ++m_Counts.outages;
        Log("lost " + where + ": " + error + "; retrying with a growing back-off");
        PostState("retrying");
        if (!Sleep(Jittered(backoff)))
            break;
    }
    Close();
    PostState("stopped");
}

} // namespace ox::media
