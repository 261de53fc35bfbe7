// Segments written by the recorder's own writer for the live view's tests
// of recorded ranges: 25 packets a second, a key frame every 10.
#pragma once

#include "catalogue.h"
#include "livetestdata.h"
#include "segmentwriter.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace livetest {

constexpr int64_t kFrameUs = 40000;

// Segment k of camera "front" in dir: `frames` packets from startUs, packet
// i of 50 + i payload bytes, or of `bytes` each when set.
inline ox::media::SegmentDoc Segment(const std::filesystem::path& dir, int k, int64_t startUs,
                                     int frames, uint32_t width = 320, size_t bytes = 0) {
    ox::media::SegmentDoc doc;
    doc.camera = 0x00530001;
    doc.name = "front";
    doc.file = "seg" + std::to_string(k) + ".mp4";
    doc.dir = dir.string();
    doc.startUs = startUs;
    doc.endUs = startUs + frames * kFrameUs;
    doc.frames = uint64_t(frames);
    ox::media::StreamParams p = Params();
    p.width = width;
    ox::media::CSegmentWriter w;
    EXPECT_TRUE(w.Open((dir / doc.file).string(), p)) << w.Error();
    for (int i = 0; i < frames; ++i) {
        const std::vector<uint8_t> pkt = Packet(i % 10 == 0, bytes ? bytes : 50 + size_t(i));
        EXPECT_TRUE(
            w.Write(pkt.data(), uint32_t(pkt.size()), 3600 * i, 3600 * i, 3600, i % 10 == 0));
    }
    EXPECT_TRUE(w.Close()) << w.Error();
    return doc;
}

} // namespace livetest
