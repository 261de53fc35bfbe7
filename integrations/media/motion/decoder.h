// A camera's stream decoded with libavcodec on the camera's analysing
// thread, each picture shrunk to the detector's grid of luma (a box
// average of the luma plane; libswscale for the pixel formats without
// one). Pictures past a size cap are refused before they cost memory: by
// the parameters, by the decoder's max_pixels, and picture by picture.
#pragma once

#include "avglue.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include <string>
#include <utility>
#include <vector>

struct SwsContext;

namespace ox::media {

// The detector's grid: at most this many cells across and down.
constexpr int kGridSide = 80;

// A packet's bytes in a buffer of libavcodec's own (with its padding), so
// that the decoder takes them without another copy. Move-only.
class CPacket {
public:
    CPacket() = default;
    ~CPacket() { av_packet_free(&m_p); }
    CPacket(CPacket&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    CPacket& operator=(CPacket&& o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    // False when out of memory.
    bool Fill(const void* data, size_t size);
    AVPacket* Get() const { return m_p; }
    size_t Size() const { return m_p ? size_t(m_p->size) : 0; }

private:
    AVPacket* m_p = nullptr;
};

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

    // Decodes one packet (and takes its bytes); each picture it completes
    // goes to onPicture with its wall time (UTC microseconds on the
    // packets' time line). wanted false: its picture will not be analysed,
    // so it is not even decoded when no other picture refers to it. False
    // with *why on a decoder error; decoding goes on with the next packet.
    template <class F>
    bool Decode(CPacket& packet, const _MediaPacketDetail& d, bool wanted, F onPicture,
                std::string& why) {
        if (!Send(packet, d, wanted, why))
            return false;
        while (Receive(why))
            onPicture(*m_pFrame, m_FrameWallUs);
        return why.empty();
    }

    // The wall time of a packet's picture (its pts on the time line).
    static int64_t PictureWallUs(const _MediaPacketDetail& d);
    // Pictures the decoder handed over.
    uint64_t Decoded() const { return m_Decoded; }

    // The picture's luma shrunk to the grid: out holds w x h bytes.
    bool Shrink(const AVFrame& frame, std::vector<uint8_t>& out, int& w, int& h);

private:
    bool Send(CPacket& packet, const _MediaPacketDetail& d, bool wanted, std::string& why);
    bool Receive(std::string& why);
    void BoxAverage(const AVFrame& frame, std::vector<uint8_t>& out, int w, int h);

    int64_t m_MaxPixels;
    StreamParams m_Params;
    AVCodecContext* m_pContext = nullptr;
    AVFrame* m_pFrame = nullptr;
    SwsContext* m_pScaler = nullptr;
    // Where each grid column begins in a picture row (w + 1 entries), for
    // the picture size they were made for.
    std::vector<int> m_Columns;
    int m_ColumnsFor = 0;
    std::vector<uint32_t> m_Sums; // a band's column sums
    uint64_t m_Decoded = 0;
    int64_t m_WallBaseUs = 0; // wall time of time stamp 0 (from the last packet)
    int64_t m_LastWallUs = 0;
    int64_t m_FrameWallUs = 0;
};

// Whether a w x h picture is within the cap (and sane on its own).
bool PictureFits(int64_t w, int64_t h, int64_t maxPixels);

} // namespace ox::media
