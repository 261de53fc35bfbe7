// Parameters and packets of a small real H.264 stream (320x180, x264) for
// the live view's unit tests: its SPS and PPS, and packets around them.
#pragma once

#include "avglue.h"

#include <cstdint>
#include <vector>

namespace livetest {

inline std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}
inline std::vector<uint8_t> Hex(const char* hex) {
    std::vector<uint8_t> out;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}
inline const std::vector<uint8_t> kSps =
    Hex("6764000cacd941419f9f011000000300100000030320f1429960");
inline const std::vector<uint8_t> kPps = Hex("68ebe3cb22c0");

inline std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Parameters as the source posts them for an RTSP camera: Annex B
// parameter sets, a 90 kHz clock.
inline ox::media::StreamParams Params(uint32_t generation = 0, const char* name = "front") {
    ox::media::StreamParams p;
    p.generation = generation;
    p.codec = VDZ_CODEC_H264;
    p.width = 320;
    p.height = 180;
    p.timeBase = AVRational{1, 90000};
    p.frameRate = AVRational{25, 1};
    p.profile = 100;
    p.level = 12;
    p.extradata = AnnexB({kSps, kPps});
    p.name = name;
    return p;
}

// A packet of `bytes` payload bytes: an IDR slice when key, else a P slice.
inline std::vector<uint8_t> Packet(bool key, size_t bytes = 100) {
    std::vector<uint8_t> slice(bytes, 0x5A);
    slice[0] = key ? 0x65 : 0x41;
    return key ? AnnexB({kSps, kPps, slice}) : AnnexB({slice});
}

inline _MediaPacketDetail Detail(bool key, int64_t dts, uint32_t sequence = 0,
                                 uint32_t generation = 0) {
    _MediaPacketDetail d{};
    d.size = VDZ_MEDIA_PACKET_SIZE;
    d.version = VDZ_MEDIA_VERSION;
    d.generation = generation;
    d.codec = VDZ_CODEC_H264;
    d.keyFrame = key ? 1 : 0;
    d.sequence = sequence;
    d.pts = d.dts = dts;
    d.duration = 0;
    d.timeBaseNum = 1;
    d.timeBaseDen = 90000;
    return d;
}

} // namespace livetest
