// A camera's stream decoded with libavcodec on the camera's analysing
// thread, each picture shrunk with libswscale to the detector's grid of
// luma. Pictures past a size cap are refused before they cost memory:
// by the parameters, by the decoder's max_pixels, and picture by picture.
#pragma once

#include "avglue.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <string>
#include <vector>

struct SwsContext;

namespace ox::media {

// The detector's grid: at most this many cells across and down.
constexpr int kGridSide = 80;

class CDecoder {
public:
    explicit CDecoder(int64_t maxPixels) : m_MaxPixels(maxPixels) {}
    ~CDecoder();
    CDecoder(const CDecoder&) = delete;
    CDecoder& operator=(const CDecoder&) = delete;

    // A decoder for these parameters; false with *why (the old one is gone).
    bool Open(const StreamParams& params, std::string& why);
    void Close();
    bool IsOpen() const { return m_pContext != nullptr; }
    const StreamParams& Params() const { return m_Params; }

    // Decodes one packet; each picture it completes goes to onPicture with
    // its wall time (UTC microseconds on the packets' time line). False
    // with *why on a decoder error; decoding goes on with the next packet.
    template <class F>
    bool Decode(const uint8_t* data, size_t size, const _MediaPacketDetail& d, F onPicture,
                std::string& why) {
        if (!Send(data, size, d, why))
            return false;
        while (Receive(why))
            onPicture(*m_pFrame, m_FrameWallUs);
        return why.empty();
    }

    // The picture's luma shrunk to the grid: out holds w x h bytes.
    bool Shrink(const AVFrame& frame, std::vector<uint8_t>& out, int& w, int& h);

private:
    bool Send(const uint8_t* data, size_t size, const _MediaPacketDetail& d, std::string& why);
    bool Receive(std::string& why);

    int64_t m_MaxPixels;
    StreamParams m_Params;
    AVCodecContext* m_pContext = nullptr;
    AVPacket* m_pPacket = nullptr;
    AVFrame* m_pFrame = nullptr;
    SwsContext* m_pScaler = nullptr;
    int64_t m_WallBaseUs = 0; // wall time of time stamp 0 (from the last packet)
    int64_t m_LastWallUs = 0;
    int64_t m_FrameWallUs = 0;
};

// Whether a w x h picture is within the cap (and sane on its own).
bool PictureFits(int64_t w, int64_t h, int64_t maxPixels);

} // namespace ox::media
