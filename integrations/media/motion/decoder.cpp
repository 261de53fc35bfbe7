// Decoding and shrinking a camera's pictures (see decoder.h).
#include "decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace ox::media {

// Copies the payload, so the caller's buffer is free again on return. The limit leaves room for
// the padding within the int that av_new_packet takes. A second call reuses the packet and lets go
// of its earlier payload.
bool CPacket::Fill(const void* data, size_t size) {
    if (size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
        return false;
    if (m_p == nullptr)
        m_p = av_packet_alloc();
    else
        av_packet_unref(m_p);
    if (m_p == nullptr || av_new_packet(m_p, int(size)) < 0)
        return false;
    std::memcpy(m_p->data, data, size);
    return true;
}

// The sides are tested before the product, which keeps it to 2^28 at most. Zero and negative sizes
// do not fit either; 160x120 is 19200 pixels and fails a limit of 10000.
bool PictureFits(int64_t w, int64_t h, int64_t maxPixels) {
    return w > 0 && h > 0 && w <= 16384 && h <= 16384 && w * h <= maxPixels;
}

// The scaler is not part of Close: it depends on the pictures' size and format, so it can serve on
// after the decoder is reopened.
CDecoder::~CDecoder() {
    Close();
    sws_freeContext(m_pScaler);
}

// Both calls accept null and leave null behind, so closing twice, or before any Open, does
// nothing.
void CDecoder::Close() {
    avcodec_free_context(&m_pContext);
    av_frame_free(&m_pFrame);
}

bool CDecoder::Open(const StreamParams& params, std::string& why) {
    Close();
    // Kept before anything is checked, so Params() also gives the parameters of a refused stream,
    // which CAnalyser::Process compares with the next ones.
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
    m_pFrame = av_frame_alloc();
    // Stands as the error if an allocation or ToCodecParameters fails, since rc is otherwise set
    // only by the libavcodec calls.
    int rc = AVERROR(ENOMEM);
    if (par && m_pContext && m_pFrame && ToCodecParameters(params, *par))
        rc = avcodec_parameters_to_context(m_pContext, par);
    avcodec_parameters_free(&par);
    if (rc >= 0) {
        // One thread: the camera's own; frame threads would add their
        // pictures' delay to the event's.
        m_pContext->thread_count = 1;
        // The detector looks at a grid of 80 cells: the deblocking filter
        // and the exact transforms cost decoding time it never sees. (The
        // inverse transforms cannot go: without them the references drift
        // within a key-frame interval, and H.264 does them anyway.)
        m_pContext->skip_loop_filter = AVDISCARD_ALL;
        m_pContext->flags2 |= AV_CODEC_FLAG2_FAST;
        // The check above covers only the size the parameters state; this has libavcodec apply the
        // limit to the size found in the stream itself.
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

// wallUs goes with the packet's place in decoding order, so a picture shown later gets the
// difference added: dts 10 and pts 12 at 1/25 s make it 80000 us later. Without both stamps, or
// with pts not after dts, it is wallUs itself.
int64_t CDecoder::PictureWallUs(const _MediaPacketDetail& d) {
    if (d.pts == VDZ_NO_TIMESTAMP || d.dts == VDZ_NO_TIMESTAMP || d.pts <= d.dts)
        return d.wallUs;
    const AVRational tb{int(d.timeBaseNum), int(d.timeBaseDen)};
    return d.wallUs + av_rescale_q(d.pts - d.dts, tb, AVRational{1, 1000000});
}

bool CDecoder::Send(CPacket& packet, const _MediaPacketDetail& d, bool wanted, std::string& why) {
    why.clear();
    AVPacket* pkt = packet.Get();
    if (!IsOpen() || pkt == nullptr)
        return false;
    const AVRational tb{int(d.timeBaseNum), int(d.timeBaseDen)};
    // The wall time of time stamp 0, from which Receive dates the pictures. With wallUs 5000000
    // and dts 50 at 1/25 s it is 3000000, so a picture stamped 52 is at 5080000, as PictureWallUs
    // has it. A packet without dts leaves the earlier base in place.
    if (d.dts != VDZ_NO_TIMESTAMP)
        m_WallBaseUs = d.wallUs - av_rescale_q(d.dts, tb, AVRational{1, 1000000});
    m_LastWallUs = d.wallUs;
    pkt->pts = d.pts == VDZ_NO_TIMESTAMP ? AV_NOPTS_VALUE : d.pts;
    pkt->dts = d.dts == VDZ_NO_TIMESTAMP ? AV_NOPTS_VALUE : d.dts;
    if (d.keyFrame == 1)
        pkt->flags |= AV_PKT_FLAG_KEY;
    // Read per packet by the decoders (one thread, no frame threads), so
    // it holds for this packet's picture alone.
    m_pContext->skip_frame = wanted ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
    int rc = avcodec_send_packet(m_pContext, pkt);
    av_packet_unref(pkt);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
        why = AvError(rc);
        return false;
    }
    return true;
}

bool CDecoder::Receive(std::string& why) {
    av_frame_unref(m_pFrame);
    const int rc = avcodec_receive_frame(m_pContext, m_pFrame);
    // False with why untouched means there is no picture to take now; an error also returns false
    // but fills why, which Send had cleared.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
        return false;
    if (rc < 0) {
        why = AvError(rc);
        return false;
    }
    ++m_Decoded;
    // The size can change within a stream, so each picture is tested, not only the parameters.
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

// Whether the format's first plane is its luma, a byte a pixel.
bool LumaPlane(int format) {
    // YUV420P and NV12 pass. Packed YUYV422 fails because its luma bytes are two apart, and 10-bit
    // formats fail on the depth; such pictures go through the scaler in Shrink.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
    return d &&
           !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                         AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE)) &&
           d->nb_components >= 1 && d->comp[0].plane == 0 && d->comp[0].depth == 8 &&
           d->comp[0].step == 1 && d->comp[0].shift == 0 && d->comp[0].offset == 0;
}

// Each cell the plain mean of the pixels it covers, as an area filter
// gives it, without converting the picture first: the rows of a band of
// cells summed column by column (a loop the compiler vectorises), then
// each cell's columns.
void CDecoder::BoxAverage(const AVFrame& frame, std::vector<uint8_t>& out, int w, int h) {
    // The column edges are computed anew only when the picture's or the grid's width changes. For
    // 100 pixels in 80 cells they run 0, 1, 2, 3, 5: cells of one or two pixels, with no gap or
    // overlap.
    if (m_ColumnsFor != frame.width || int(m_Columns.size()) != w + 1) {
        m_Columns.resize(size_t(w) + 1);
        for (int x = 0; x <= w; ++x)
            m_Columns[size_t(x)] = int(int64_t(x) * frame.width / w);
        m_ColumnsFor = frame.width;
    }
    out.resize(size_t(w) * size_t(h));
    m_Sums.resize(size_t(frame.width));
    uint32_t* sums = m_Sums.data();
    const uint8_t* plane = frame.data[0];
    const ptrdiff_t stride = frame.linesize[0];
    const int width = frame.width;
    for (int gy = 0; gy < h; ++gy) {
        const int y0 = int(int64_t(gy) * frame.height / h);
        const int y1 = int(int64_t(gy + 1) * frame.height / h);
        // 32 bits are enough: 16384 rows of 255 add up to 4177920.
        std::fill(sums, sums + width, 0u);
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = plane + ptrdiff_t(y) * stride;
            for (int x = 0; x < width; ++x)
                sums[x] += row[x];
        }
        const uint32_t rows = uint32_t(y1 - y0);
        for (int gx = 0; gx < w; ++gx) {
            const int x0 = m_Columns[size_t(gx)], x1 = m_Columns[size_t(gx) + 1];
            uint64_t s = 0;
            for (int x = x0; x < x1; ++x)
                s += sums[x];
            // Not 0, because Shrink makes the grid no larger than the picture. Adding n / 2 rounds
            // to the nearest: a sum of 43 over 4 pixels gives 11, not 10.
            const uint64_t n = uint64_t(rows) * uint64_t(x1 - x0);
            out[size_t(gy) * size_t(w) + size_t(gx)] = uint8_t((s + n / 2) / n);
        }
    }
}

bool CDecoder::Shrink(const AVFrame& frame, std::vector<uint8_t>& out, int& w, int& h) {
    // One scale for both sides keeps the proportions, and the 1.0 keeps small pictures from being
    // enlarged. With a side of 80, 160x120 becomes 80x60; a very flat picture keeps at least one
    // row.
    const double scale =
        std::min({1.0, double(kGridSide) / frame.width, double(kGridSide) / frame.height});
    w = std::max(1, int(frame.width * scale + 0.5));
    h = std::max(1, int(frame.height * scale + 0.5));
    if (LumaPlane(frame.format) && frame.data[0] && frame.linesize[0] >= frame.width) {
        BoxAverage(frame, out, w, h);
        return true;
    }
    // The call reuses the old context or frees it for a new one, so its result must replace
    // m_pScaler even when it is null.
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
