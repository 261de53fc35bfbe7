// A picture as a JPEG file's bytes, with libavcodec's mjpeg encoder, on the
// camera's analysing thread. Pictures larger than kSnapshotSide on a side
// are shrunk to fit.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace ox::media {

constexpr int kSnapshotSide = 1920;

// False with *why when the encoder refused.
bool EncodeJpeg(const AVFrame& picture, std::vector<uint8_t>& out, std::string& why);

} // namespace ox::media
