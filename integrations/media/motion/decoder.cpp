// Decoding and shrinking a camera's pictures (see decoder.h).
#include "decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace ox::media {

bool PictureFits(int64_t w, int64_t h, int64_t maxPixels) {
    return w > 0 && h > 0 && w <= 16384 && h <= 16384 && w * h <= maxPixels;
}

CDecoder::~CDecoder() {
    Close();
    sws_freeContext(m_pScaler);
}

void CDecoder::Close() {
    avcodec_free_context(&m_pContext);
    av_packet_free(&m_pPacket);
    av_frame_free(&m_pFrame);
}

bool CDecoder::Open(const StreamParams& params, std::string& why) {
    Close();
    m_Params = params;
    if (!PictureFits(params.width, params.height, m_MaxPixels)) {
        why = "its pictures of " + std::to_string(params.width) + "x" +
              std::to_string(params.height) + " are larger than max_pixels " +
              std::to_string(m_MaxPixels);
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(CodecToAv(params.codec));
    if (codec == nullptr) {
        why = std::string("no decoder for ") + CodecName(params.codec);
        return false;
    }
    AVCodecParameters* par = avcodec_parameters_alloc();
    m_pContext = avcodec_alloc_context3(codec);
    m_pPacket = av_packet_alloc();
    m_pFrame = av_frame_alloc();
    int rc = AVERROR(ENOMEM);
    if (par && m_pContext && m_pPacket && m_pFrame && ToCodecParameters(params, *par))
        rc = avcodec_parameters_to_context(m_pContext, par);
    avcodec_parameters_free(&par);
    if (rc >= 0) {
        // One thread: the camera's own; frame threads would add their
        // pictures' delay to the event's.
        m_pContext->thread_count = 1;
        // The detector looks at a grid of 80 cells: the deblocking filter
        // and the exact transforms cost decoding time it never sees.
        m_pContext->skip_loop_filter = AVDISCARD_ALL;
        m_pContext->flags2 |= AV_CODEC_FLAG2_FAST;
        m_pContext->max_pixels = m_MaxPixels;
        m_pContext->pkt_timebase = params.timeBase;
        rc = avcodec_open2(m_pContext, codec, nullptr);
    }
    if (rc < 0) {
        why = "cannot open its decoder: " + AvError(rc);
        Close();
        return false;
    }
    return true;
}

bool CDecoder::Send(const uint8_t* data, size_t size, const _MediaPacketDetail& d,
                    std::string& why) {
    why.clear();
    if (!IsOpen())
        return false;
    const AVRational tb{int(d.timeBaseNum), int(d.timeBaseDen)};
    if (d.dts != VDZ_NO_TIMESTAMP)
        m_WallBaseUs = d.wallUs - av_rescale_q(d.dts, tb, AVRational{1, 1000000});
    m_LastWallUs = d.wallUs;
    av_packet_unref(m_pPacket);
    // Decoders read past the end: the copy has FFmpeg's padding.
    int rc = av_new_packet(m_pPacket, int(size));
    if (rc < 0) {
        why = AvError(rc);
        return false;
    }
    std::copy(data, data + size, m_pPacket->data);
    m_pPacket->pts = d.pts == VDZ_NO_TIMESTAMP ? AV_NOPTS_VALUE : d.pts;
    m_pPacket->dts = d.dts == VDZ_NO_TIMESTAMP ? AV_NOPTS_VALUE : d.dts;
    if (d.keyFrame == 1)
        m_pPacket->flags |= AV_PKT_FLAG_KEY;
    rc = avcodec_send_packet(m_pContext, m_pPacket);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
        why = AvError(rc);
        return false;
    }
    return true;
}

bool CDecoder::Receive(std::string& why) {
    av_frame_unref(m_pFrame);
    const int rc = avcodec_receive_frame(m_pContext, m_pFrame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
        return false;
    if (rc < 0) {
        why = AvError(rc);
        return false;
    }
    if (!PictureFits(m_pFrame->width, m_pFrame->height, m_MaxPixels)) {
        why = "a picture of " + std::to_string(m_pFrame->width) + "x" +
              std::to_string(m_pFrame->height) + " is larger than max_pixels";
        return false;
    }
    const int64_t ts = m_pFrame->best_effort_timestamp;
    const AVRational tb = m_Params.timeBase.num > 0 && m_Params.timeBase.den > 0
                              ? m_Params.timeBase
                              : m_pContext->pkt_timebase;
    m_FrameWallUs = ts != AV_NOPTS_VALUE && tb.num > 0 && tb.den > 0
                        ? m_WallBaseUs + av_rescale_q(ts, tb, AVRational{1, 1000000})
                        : m_LastWallUs;
    return true;
}

bool CDecoder::Shrink(const AVFrame& frame, std::vector<uint8_t>& out, int& w, int& h) {
    const double scale =
        std::min({1.0, double(kGridSide) / frame.width, double(kGridSide) / frame.height});
    w = std::max(1, int(frame.width * scale + 0.5));
    h = std::max(1, int(frame.height * scale + 0.5));
    m_pScaler =
        sws_getCachedContext(m_pScaler, frame.width, frame.height, AVPixelFormat(frame.format), w,
                             h, AV_PIX_FMT_GRAY8, SWS_AREA, nullptr, nullptr, nullptr);
    if (m_pScaler == nullptr)
        return false;
    out.resize(size_t(w) * size_t(h));
    uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
    int strides[4] = {w, 0, 0, 0};
    return sws_scale(m_pScaler, frame.data, frame.linesize, 0, frame.height, planes, strides) == h;
}

} // namespace ox::media
