// Codec parameters of a stream that carries them only in band (H.264 or
// H.265 parameter sets in the bitstream, none from the demuxer): taken from
// a key frame with FFmpeg's extract_extradata filter, the picture size and
// profile read from them by the codec's parser. Called on a camera's thread.
#pragma once

#include "avglue.h"

#include <string>

namespace ox::media {

// True when the codec's parameter sets can be taken from its packets.
bool InBandCodec(uint32_t codec);

// Sets params' extradata from key frame pkt of the stream described by par,
// and its width, height, profile and level where they are unknown. False
// with error set when the frame holds no parameter sets or FFmpeg fails.
bool RecoverInBandParams(const AVCodecParameters& par, const AVPacket& pkt, StreamParams& params,
                         std::string& error);

} // namespace ox::media
