// One compressed key frame made into a JPEG picture with libavcodec:
// decoded, scaled down to fit a width, encoded with its MJPEG encoder.
// Pure function; runs on the status page's ticker thread, never on the
// dispatcher.
#pragma once

#include <cstdint>
#include <string>

namespace ox::integ {

struct KeyFramePicture {
    std::string jpeg;
    int width = 0, height = 0; // of the picture
};

// `codecId` is an AVCodecID; `extradata` the codec's parameter sets (may be
// empty when the packet carries them). False with `error` set when any
// step fails.
bool KeyFrameToJpeg(int codecId, const std::string& extradata, const std::string& packet,
                    int maxWidth, KeyFramePicture& picture, std::string& error);

} // namespace ox::integ
