// Snapshots (see snapshot.h).
#include "snapshot.h"

#include "avglue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace ox::media {

// Scales a decoded picture to fit a square of kSnapshotSide, never enlarging it, and encodes it as
// one full-range 4:2:0 JPEG. Everything is allocated first and checked together; after that each
// step runs only while rc is not negative, so every path reaches the one cleanup at the end. out
// is replaced only on success, and on failure why holds the reason.
bool EncodeJpeg(const AVFrame& picture, std::vector<uint8_t>& out, std::string& why) {
    const double scale = std::min(
        {1.0, double(kSnapshotSide) / picture.width, double(kSnapshotSide) / picture.height});
    // Even sides for 4:2:0.
    const int w = std::max(2, int(picture.width * scale) & ~1);
    // Clearing the lowest bit turns 405 into 404; the floor of 2 keeps a very flat picture from
    // losing a side.
    const int h = std::max(2, int(picture.height * scale) & ~1);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* full = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    SwsContext* sws =
        sws_getContext(picture.width, picture.height, AVPixelFormat(picture.format), w, h,
                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // Stands as the error if an allocation or the scaler fails, since the steps that set rc are
    // then skipped.
    int rc = AVERROR(ENOMEM);
    if (sws) {
        // JPEG's full range, from whatever range the camera's is.
        int* inTable = nullptr;
        int* outTable = nullptr;
        int inFull = 0, outFull = 0, brightness = 0, contrast = 0, saturation = 0;
        // The setter takes all values at once, so the current ones are read first and only the
        // ranges changed.
        sws_getColorspaceDetails(sws, &inTable, &inFull, &outTable, &outFull, &brightness,
                                 &contrast, &saturation);
        // Full range may be marked on the frame or implied by a YUVJ format; either counts.
        inFull = picture.color_range == AVCOL_RANGE_JPEG || picture.format == AV_PIX_FMT_YUVJ420P ||
                 picture.format == AV_PIX_FMT_YUVJ422P || picture.format == AV_PIX_FMT_YUVJ444P;
        sws_setColorspaceDetails(sws, inTable, inFull, outTable, 1, brightness, contrast,
                                 saturation);
    }
    if (c && full && packet && sws) {
        c->width = w;
        c->height = h;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->color_range = AVCOL_RANGE_JPEG;
        c->time_base = AVRational{1, 25};
        // Asks for a fixed quantiser instead of a bit rate. The quality is given in lambda units,
        // hence the factor; a lower number means a finer picture.
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * 4;
        full->format = AV_PIX_FMT_YUV420P;
        full->color_range = AVCOL_RANGE_JPEG;
        full->width = w;
        full->height = h;
        rc = avcodec_open2(c, codec, nullptr);
        // The buffer's size follows from the format and sides set above.
        if (rc >= 0)
            rc = av_frame_get_buffer(full, 0);
        // sws_scale returns the number of rows written, so anything but h is a failure.
        if (rc >= 0)
            rc = sws_scale(sws, picture.data, picture.linesize, 0, picture.height, full->data,
                           full->linesize) == h
                     ? 0
                     : AVERROR(EINVAL);
        if (rc >= 0) {
            full->quality = c->global_quality;
            full->pts = 0;
            rc = avcodec_send_frame(c, full);
        }
        if (rc >= 0)
            rc = avcodec_receive_packet(c, packet);
        if (rc >= 0)
            out.assign(packet->data, packet->data + packet->size);
    }
    if (!codec)
        why = "no mjpeg encoder";
    else if (rc < 0)
        why = AvError(rc);
    // These calls accept null, so cleanup needs no checks after a partial setup.
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&full);
    avcodec_free_context(&c);
    return codec && rc >= 0;
}

} // namespace ox::media
