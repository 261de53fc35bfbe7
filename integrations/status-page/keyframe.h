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

// The largest picture (width x height) decoded: a camera's claim of a
// larger one is refused before a byte is allocated for it. Well above 8K.
constexpr int64_t kMaxPicturePixels = int64_t(1) << 25;

// `codecId` is an AVCodecID; `extradata` the codec's parameter sets (may be
// empty when the packet carries them). False with `error` set when any
// step fails, a picture larger than maxPixels among them.
bool KeyFrameToJpeg(int codecId, const std::string& extradata, const std::string& packet,
                    int maxWidth, KeyFramePicture& picture, std::string& error,
                    int64_t maxPixels = kMaxPicturePixels);

} // namespace ox::integ
