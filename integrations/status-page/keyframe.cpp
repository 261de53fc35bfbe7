// Key frame to JPEG.
#include "keyframe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

namespace ox::integ {

namespace {
// Turns one compressed key frame into a JPEG within a single call. Decode opens a new decoder,
// feeds it the one packet and takes one frame; KeyFrameToJpeg scales that frame into a full-range
// 4:2:0 buffer and puts it through a new MJPEG encoder. No state outlives a call. The deleters
// give each libav object to a unique_ptr, so an early return frees whatever was made so far.
// `picture` is written only after the last step has succeeded.
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

std::string Say(const char* what, int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(rc, text, sizeof text);
    return std::string(what) + ": " + text;
}

// The decoded picture of `packet`, or an error.
bool Decode(int codecId, const std::string& extradata, const std::string& bytes, int64_t maxPixels,
            Frame& out, std::string& error) {
    const AVCodec* codec = avcodec_find_decoder(AVCodecID(codecId));
    if (!codec) {
        error = "no decoder for this codec";
        return false;
    }
    Codec ctx(avcodec_alloc_context3(codec));
    Packet packet(av_packet_alloc());
    out.reset(av_frame_alloc());
    if (!ctx || !packet || !out) {
        error = "out of memory";
        return false;
    }
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Set before the decoder opens, because parameter sets parsed there may already give a size.
    ctx->max_pixels = maxPixels;
    if (!extradata.empty()) {
        // The context owns this buffer and frees it with libav's allocator, so it must come from
        // av_mallocz. Decoders may read past the end of the data, hence the zeroed padding.
        ctx->extradata =
            static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            error = "out of memory";
            return false;
        }
        std::memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = int(extradata.size());
    }
    int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) {
        error = Say("cannot open the decoder", rc);
        return false;
    }
    if ((rc = av_new_packet(packet.get(), int(bytes.size()))) < 0) {
        error = Say("cannot hold the packet", rc);
        return false;
    }
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->flags |= AV_PKT_FLAG_KEY;
    // The null packet starts draining. A decoder that holds pictures back for reordering then
    // gives up this one; without it, receiving could only report that more input is needed.
    if ((rc = avcodec_send_packet(ctx.get(), packet.get())) < 0 ||
        (rc = avcodec_send_packet(ctx.get(), nullptr)) < 0) {
        error = Say("cannot decode the key frame", rc);
        return false;
    }
    rc = avcodec_receive_frame(ctx.get(), out.get());
    if (rc < 0) {
        error = Say("the key frame gives no picture", rc);
        return false;
    }
    return true;
}
} // namespace

bool KeyFrameToJpeg(int codecId, const std::string& extradata, const std::string& bytes,
                    int maxWidth, KeyFramePicture& picture, std::string& error, int64_t maxPixels) {
    Frame decoded;
    if (!Decode(codecId, extradata, bytes, maxPixels, decoded, error))
        return false;
    if (decoded->width <= 0 || decoded->height <= 0) {
        error = "the key frame has no size";
        return false;
    }
    int width = decoded->width, height = decoded->height;
    if (width > maxWidth) {
        // The product is taken in 64 bits so that it cannot overflow. 1280x720 with maxWidth 320
        // gives 720 * 320 / 1280 = 180.
        height = int(int64_t(height) * maxWidth / width);
        width = maxWidth;
    }
    // 4:2:0 chroma has half the size each way, so both sides are rounded down to even. A very flat
    // picture can lose its height: 4000x8 at 320 gives 0, which is raised to 2.
    width &= ~1;
    height = std::max(2, height & ~1);

    std::unique_ptr<SwsContext, ScaleFree> scale(
        sws_getContext(decoded->width, decoded->height, AVPixelFormat(decoded->format), width,
                       height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    Frame small(av_frame_alloc());
    if (!scale || !small) {
        error = "cannot scale the picture";
        return false;
    }
    // JPEG's full range, without the deprecated YUVJ formats.
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // Both sides use the same coefficients, so only the range changes; a frame not marked full
    // range is read as limited. 0 and 1 << 16 (1.0 in fixed point) leave brightness, contrast and
    // saturation alone.
    sws_setColorspaceDetails(scale.get(), coefficients, decoded->color_range == AVCOL_RANGE_JPEG,
                             coefficients, 1, 0, 1 << 16, 1 << 16);
    // av_frame_get_buffer sizes the planes from format, width and height, so these come first.
    small->format = AV_PIX_FMT_YUV420P;
    small->color_range = AVCOL_RANGE_JPEG;
    small->width = width;
    small->height = height;
    int rc = av_frame_get_buffer(small.get(), 0);
    // sws_scale returns the number of rows written; less than the full height counts as a failure.
    if (rc < 0 || sws_scale(scale.get(), decoded->data, decoded->linesize, 0, decoded->height,
                            small->data, small->linesize) != height) {
        error = rc < 0 ? Say("cannot hold the picture", rc) : "cannot scale the picture";
        return false;
    }

    const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    Codec enc(mjpeg ? avcodec_alloc_context3(mjpeg) : nullptr);
    Packet out(av_packet_alloc());
    if (!enc || !out) {
        error = "no JPEG encoder";
        return false;
    }
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    // The MJPEG encoder accepts plain YUV420P at normal strictness only when it is marked full
    // range.
    enc->color_range = AVCOL_RANGE_JPEG;
    // An encoder will not open without a time base; for one picture its value does not matter.
    enc->time_base = AVRational{1, 25};
    // Fixed quantiser instead of a bit rate. FF_QP2LAMBDA converts the 4 to libavcodec's lambda
    // units, and the frame carries the same quality; a larger number means a smaller, coarser
    // JPEG.
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = FF_QP2LAMBDA * 4;
    small->quality = enc->global_quality;
    small->pts = 0;
    if ((rc = avcodec_open2(enc.get(), mjpeg, nullptr)) < 0 ||
        (rc = avcodec_send_frame(enc.get(), small.get())) < 0 ||
        (rc = avcodec_receive_packet(enc.get(), out.get())) < 0) {
        error = Say("cannot encode the picture", rc);
        return false;
    }
    picture.jpeg.assign(reinterpret_cast<const char*>(out->data), size_t(out->size));
    picture.width = width;
    picture.height = height;
    return true;
}

} // namespace ox::integ
