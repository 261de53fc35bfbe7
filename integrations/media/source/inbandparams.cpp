// Parameter sets recovered from a key frame, on the camera's thread.
#include "inbandparams.h"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace ox::media {

namespace {
// The size and profile that the parameter sets in the frame describe.
void ReadPictureSize(const AVCodecParameters& par, const AVPacket& pkt, StreamParams& params) {
    // No decoder is opened: the codec context merely tells the parser which codec it has and
    // receives the profile and level it finds.
    AVCodecParserContext* parser = av_parser_init(par.codec_id);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    if (parser != nullptr && context != nullptr) {
        context->codec_type = AVMEDIA_TYPE_VIDEO;
        context->codec_id = par.codec_id;
        // The packet holds one whole frame, so the parser need not look for the start of the next
        // one before it reports.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        uint8_t* frame = nullptr;
        int frameSize = 0;
        if (av_parser_parse2(parser, context, &frame, &frameSize, pkt.data, pkt.size,
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0) >= 0) {
            // Values the demuxer supplied are kept. Width and height are set as a pair, so a known
            // width also keeps the height.
            if (params.width == 0 && parser->width > 0 && parser->height > 0) {
                params.width = uint32_t(parser->width);
                params.height = uint32_t(parser->height);
            }
            if (params.profile == FF_PROFILE_UNKNOWN)
                params.profile = context->profile;
            if (params.level == FF_LEVEL_UNKNOWN)
                params.level = context->level;
        }
    }
    // Failures here are silent: the fields stay unknown, and RecoverInBandParams still succeeds,
    // since the extradata is what it was asked for.
    if (parser != nullptr)
        av_parser_close(parser);
    avcodec_free_context(&context);
}
} // namespace

bool InBandCodec(uint32_t codec) { return codec == VDZ_CODEC_H264 || codec == VDZ_CODEC_H265; }

bool RecoverInBandParams(const AVCodecParameters& par, const AVPacket& pkt, StreamParams& params,
                         std::string& error) {
    // A build of FFmpeg may leave this filter out, so its absence is reported as an error.
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    if (filter == nullptr) {
        error = "FFmpeg has no extract_extradata filter";
        return false;
    }
    AVBSFContext* bsf = nullptr;
    int rc = av_bsf_alloc(filter, &bsf);
    if (rc < 0) {
        error = "cannot set up extract_extradata: " + AvError(rc);
        return false;
    }
    AVPacket* work = av_packet_alloc();
    bool found = false;
    if (work == nullptr) {
        // The filter must have its input parameters before av_bsf_init. The chain stops at the
        // first failing call, and rc keeps that call's code for the message.
        error = "out of memory";
    } else if ((rc = avcodec_parameters_copy(bsf->par_in, &par)) < 0 ||
               (rc = av_bsf_init(bsf)) < 0) {
        error = "cannot set up extract_extradata: " + AvError(rc);
    } else if ((rc = av_packet_ref(work, &pkt)) < 0 || (rc = av_bsf_send_packet(bsf, work)) < 0 ||
               (rc = av_bsf_receive_packet(bsf, work)) < 0) {
        // A copy goes through the filter: the packet posted stays as it came.
        error = "extract_extradata refused the key frame: " + AvError(rc);
    } else {
        size_t size = 0;
        const uint8_t* extra = av_packet_get_side_data(work, AV_PKT_DATA_NEW_EXTRADATA, &size);
        if (extra == nullptr || size == 0) {
            error = "its key frame carries no parameter sets";
        } else {
            params.extradata.assign(extra, extra + size);
            found = true;
        }
    }
    // Both free calls accept what a failed branch left behind, including a null work.
    av_packet_free(&work);
    av_bsf_free(&bsf);
    // The size is read only once parameter sets were found, and from the original packet, because
    // work is gone by now.
    if (found)
        ReadPictureSize(par, pkt, params);
    return found;
}

} // namespace ox::media
