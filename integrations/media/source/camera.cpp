// A camera's thread: open, stream, reopen.
#include "camera.h"

#include "inbandparams.h"
#include "json.h"
#include "pluginglue.h"

#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace ox::media {

namespace {
constexpr int64_t kStateEveryUs = 5'000'000;
constexpr const char* kWaitingForKey = "waiting for a key frame";
} // namespace

std::string RedactUrl(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t hostStart = scheme + 3;
    size_t at = url.find('@', hostStart);
    size_t slash = url.find('/', hostStart);
    if (at == std::string::npos || (slash != std::string::npos && at > slash))
        return url;
    size_t colon = url.find(':', hostStart);
    size_t userEnd = (colon != std::string::npos && colon < at) ? colon : at;
    return url.substr(0, userEnd) + ":***" + url.substr(at);
}

CCamera::CCamera(CameraSettings settings, PluginEventFn post, uint32_t pluginId)
    : m_Settings(std::move(settings)), m_Post(post), m_PluginId(pluginId) {
    const std::string& u = m_Settings.url;
    m_bFile = u.find("://") == std::string::npos || u.rfind("file:", 0) == 0;
}

CCamera::~CCamera() {
    RequestStop();
    Join();
    Close();
}

bool CCamera::Start() {
    try {
        m_Thread = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    return true;
}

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
    return c->m_bStop.load() || NowMonoUs() > c->m_DeadlineUs.load();
}

void CCamera::Log(const std::string& text) {
    ox::integ::PostLog(m_Post, m_PluginId, "media source: camera " + m_Settings.name + ": " + text);
}

int CCamera::Post(uint32_t classes, uint32_t type, const void* data, uint32_t length,
                  const _MediaPacketDetail* detail) {
    _EventParmsIn in = vdz_event(m_Settings.id, classes, type, data, length);
    if (detail)
        vdz_media_put_packet(&in.detail, detail);
    return vdz_post(m_Post, &in);
}

void CCamera::PostParams() {
    std::vector<uint8_t> payload = EncodeParams(m_Params);
    Post(EVT_VIDEO, VDZ_MEDIA_TYPE_PARAMS, payload.data(), uint32_t(payload.size()), nullptr);
}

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
    if (rc < 0) {
        av_dict_free(&options);
        error = "bad input options: " + AvError(rc);
        return false;
    }
    Arm();
    rc = avformat_open_input(&m_pInput, m_Settings.url.c_str(), format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = AvError(rc); // the context was freed
        return false;
    }
    Arm();
    rc = avformat_find_stream_info(m_pInput, nullptr);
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
    return true;
}

void CCamera::Close() {
    if (m_pInput)
        avformat_close_input(&m_pInput);
    av_packet_free(&m_pPacket);
    m_Stream = -1;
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
    PostParams();
    PostState("streaming");
    const AVRational micro{1, 1000000};
    bool bWaitKey = true, bFirst = true, bDiscontinuity = true, bInBandLogged = false;
    int64_t firstDts = 0, wallOrigin = 0, monoOrigin = 0;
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
        if (pkt->stream_index != m_Stream || pkt->size <= 0) {
            av_packet_unref(pkt);
            continue;
        }
        size_t extraSize = 0;
        const uint8_t* extra = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &extraSize);
        if (extra && extraSize > 0)
            m_Params.extradata.assign(extra, extra + extraSize);
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (bFirst && dts != AV_NOPTS_VALUE) {
            bFirst = false;
            firstDts = dts;
            wallOrigin = NowWallUs();
            monoOrigin = NowMonoUs();
        }
        int64_t relUs = (bFirst || dts == AV_NOPTS_VALUE)
                            ? 0
                            : av_rescale_q(dts - firstDts, m_Params.timeBase, micro);
        if (m_bFile && m_Settings.realtime && !bFirst) {
            int64_t wait = monoOrigin + relUs - NowMonoUs();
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
        _MediaPacketDetail d;
        std::memset(&d, 0, sizeof d);
        d.size = VDZ_MEDIA_PACKET_SIZE;
        d.version = VDZ_MEDIA_VERSION;
        d.generation = m_Generation;
        d.codec = m_Params.codec;
        d.flags = uint8_t((bDiscontinuity ? VDZ_PACKET_DISCONTINUITY : 0) |
                          ((pkt->flags & AV_PKT_FLAG_CORRUPT) ? VDZ_PACKET_CORRUPT : 0));
        d.keyFrame = key ? 1 : 0;
        d.sequence = sequence++;
        d.pts = pkt->pts == AV_NOPTS_VALUE ? VDZ_NO_TIMESTAMP : pkt->pts;
        d.dts = pkt->dts == AV_NOPTS_VALUE ? VDZ_NO_TIMESTAMP : pkt->dts;
        d.duration = pkt->duration > 0 ? pkt->duration : 0;
        d.timeBaseNum = uint32_t(m_Params.timeBase.num);
        d.timeBaseDen = uint32_t(m_Params.timeBase.den);
        d.wallUs = wallOrigin + relUs;
        int result = Post(EVT_VIDEO, VDZ_MEDIA_TYPE_PACKET, pkt->data, uint32_t(pkt->size), &d);
        if (result == EVR_OK) {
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
    const std::string where = RedactUrl(m_Settings.url);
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
            if (!bOutage) {
                bOutage = true;
                outageStart = NowMonoUs();
                ++m_Counts.outages;
                Log("cannot open " + where + ": " + error + "; retrying with a growing back-off");
                PostState("retrying");
            }
            ++attempts;
            if (!Sleep(backoff))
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
        if (!Sleep(backoff))
            break;
    }
    Close();
    PostState("stopped");
}

} // namespace ox::media
