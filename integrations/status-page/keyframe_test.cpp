// Key frames of real clips (made here by ffmpeg) become JPEG pictures that
// ffprobe reads at the size asked for; damaged packets are refused, never
// crash.
#include "keyframe.h"
#include "testsupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <gtest/gtest.h>

using namespace ox::integ;

namespace {

// Checks KeyFrameToJpeg from the outside, with input made on the spot by the ffmpeg program.
// FirstKeyPacket demuxes a clip with libavformat and fills a KeyPacket, whose codec ID, parameter
// sets and bytes are then passed to the converter. The tests cover the size and format of good
// pictures, the refusal of broken input, and the pixel cap. Clips and results live in a temporary
// directory per test, and the tests skip themselves where HaveFfmpeg finds the programs missing.
struct KeyPacket {
    int codecId = 0;
    std::string extradata, packet;
    int width = 0, height = 0;
};

// The first key packet of the clip's video stream, as a demuxer gives it.
bool FirstKeyPacket(const std::string& path, KeyPacket& k) {
    // Null makes avformat_open_input allocate the context. It also frees it when opening fails, so
    // that path returns without closing.
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    bool found = false;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* p = av_packet_alloc();
        // v is negative when the clip has no video stream; testing it first keeps it from being
        // used as an index. The loop ends at the first key packet or at the end of the clip.
        while (v >= 0 && p && !found && av_read_frame(fmt, p) >= 0) {
            if (p->stream_index == v && (p->flags & AV_PKT_FLAG_KEY)) {
                const AVCodecParameters* par = fmt->streams[v]->codecpar;
                k.codecId = par->codec_id;
                k.width = par->width;
                k.height = par->height;
                // With no extradata the string stays empty, which KeyFrameToJpeg accepts when the
                // packet itself carries the parameter sets.
                if (par->extradata)
                    k.extradata.assign(reinterpret_cast<char*>(par->extradata),
                                       size_t(par->extradata_size));
                // Copied here because the unref below releases the packet's bytes.
                k.packet.assign(reinterpret_cast<char*>(p->data), size_t(p->size));
                found = true;
            }
            av_packet_unref(p);
        }
        av_packet_free(&p);
    }
    avformat_close_input(&fmt);
    return found;
}

bool HaveFfmpeg() {
    return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0;
}

TEST(KeyFrame, RealClipsBecomePicturesOfTheAskedWidth) {
    if (!HaveFfmpeg())
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    vdztest::TempDir dir;
    // Expected heights follow the aspect ratio: 640x360 at width 480 gives 360 * 480 / 640 = 270.
    // The last row is narrower than its limit and must keep its size, since pictures are never
    // enlarged. The -bf 2 row has B-frames, so its decoder may hold the picture back until it is
    // drained.
    const struct {
        const char* what;
        const char* file;
        const char* encoder;
        const char* size;
        int maxWidth, width, height;
    } rows[] = {
        {"H.264 in MP4 (parameters in avcC)", "a.mp4", "-c:v libx264 -bf 2", "1280x720", 320, 320,
         180},
        {"H.264 in MPEG-TS (parameters in band)", "b.ts", "-c:v libx264", "640x480", 320, 320, 240},
        {"H.265 in MP4", "c.mp4", "-c:v libx265 -x265-params log-level=none", "640x360", 480, 480,
         270},
        {"smaller than the width", "d.mp4", "-c:v libx264", "176x144", 320, 176, 144},
    };
    for (const auto& row : rows) {
        const std::string clip = (dir / row.file).string();
        const std::string make = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") +
                                 row.size + ":rate=25 -t 0.4 " + row.encoder +
                                 " -pix_fmt yuv420p " + clip;
        // Also stops the test when this ffmpeg lacks the row's encoder, for instance libx265.
        ASSERT_EQ(std::system(make.c_str()), 0) << row.what;
        KeyPacket k;
        ASSERT_TRUE(FirstKeyPacket(clip, k)) << row.what;
        KeyFramePicture picture;
        std::string error;
        ASSERT_TRUE(KeyFrameToJpeg(k.codecId, k.extradata, k.packet, row.maxWidth, picture, error))
            << row.what << ": " << error;
        EXPECT_EQ(picture.width, row.width) << row.what;
        EXPECT_EQ(picture.height, row.height) << row.what;
        ASSERT_GT(picture.jpeg.size(), 1000u) << row.what;
        // FF D8 is the marker that starts a JPEG file.
        EXPECT_EQ(picture.jpeg.substr(0, 2), "\xff\xd8") << row.what;
        // ffprobe reads the size from the JPEG itself, so a picture whose real size differs from
        // the reported width and height is caught.
        vdztest::WriteFile(dir / "p.jpg", picture.jpeg);
        const std::string probe =
            "ffprobe -v error -of csv=p=0 -show_entries stream=codec_name,width,height " +
            (dir / "p.jpg").string() + " > " + (dir / "probe").string();
        ASSERT_EQ(std::system(probe.c_str()), 0) << row.what;
        // p=0 drops the section name, so the first row must read "mjpeg,320,180" and a newline.
        EXPECT_EQ(vdztest::ReadFile(dir / "probe"),
                  "mjpeg," + std::to_string(row.width) + "," + std::to_string(row.height) + "\n")
            << row.what;
    }
}

TEST(KeyFrame, DamagedInputIsRefused) {
    if (!HaveFfmpeg())
        GTEST_SKIP() << "needs ffmpeg";
    vdztest::TempDir dir;
    const std::string clip = (dir / "a.mp4").string();
    ASSERT_EQ(
        std::system(
            ("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 0.2 -c:v libx264 "
             "-pix_fmt yuv420p " +
             clip)
                .c_str()),
        0);
    KeyPacket k;
    ASSERT_TRUE(FirstKeyPacket(clip, k));
    // Inverts all bits of every seventh byte from offset 8 on (8, 15, 22 and so forth). The first
    // eight bytes stay whole, so the damage begins after the first unit's length prefix.
    std::string flipped = k.packet;
    for (size_t i = 8; i < flipped.size(); i += 7)
        flipped[i] = char(~flipped[i]);
    // The rows fail at different steps: codec IDs 0 and 99999 at the decoder lookup, the empty
    // packet when it is sent. The caller must see the same thing each time, false and a filled
    // `error`.
    const struct {
        const char* what;
        int codecId;
        std::string extradata, packet;
    } rows[] = {
        {"empty packet", k.codecId, k.extradata, ""},
        {"no parameter sets for an avcC packet", k.codecId, "", k.packet},
        {"parameter sets that are noise", k.codecId, std::string(40, '\x55'), k.packet},
        {"first ten bytes only", k.codecId, k.extradata, k.packet.substr(0, 10)},
        {"not a codec", 0, k.extradata, k.packet},
        {"a codec without a decoder", 99999, "", k.packet},
    };
    for (const auto& row : rows) {
        KeyFramePicture picture;
        std::string error;
        EXPECT_FALSE(KeyFrameToJpeg(row.codecId, row.extradata, row.packet, 320, picture, error))
            << row.what;
        EXPECT_FALSE(error.empty()) << row.what;
    }
    // Bytes damaged inside the picture may still decode to something; they
    // must only not crash.
    KeyFramePicture picture;
    std::string error;
    KeyFrameToJpeg(k.codecId, k.extradata, flipped, 320, picture, error);
}

// A camera that claims pictures of 16000x16000 (a JPEG whose header says
// so) is refused before the decoder allocates them; the same picture at a
// size under the cap decodes.
TEST(KeyFrame, APictureLargerThanTheCapIsRefusedBeforeItIsDecoded) {
    if (!HaveFfmpeg())
        GTEST_SKIP() << "needs ffmpeg";
    vdztest::TempDir dir;
    const std::string jpeg = (dir / "a.jpg").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64 -frames:v 1 " + jpeg)
                              .c_str()),
              0);
    std::string bytes = vdztest::ReadFile(jpeg);
    // FF C0 is the baseline frame header. Two marker bytes, two of length and one of precision
    // precede the height, which puts it at offset 5 and the width at 7.
    const size_t sof = bytes.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    KeyFramePicture picture;
    std::string error;
    // The untouched picture has to decode first; otherwise the refusal below could have some other
    // cause than the size.
    ASSERT_TRUE(KeyFrameToJpeg(AV_CODEC_ID_MJPEG, "", bytes, 320, picture, error)) << error;
    for (size_t at : {sof + 5, sof + 7}) { // height, width: 16000 each
        // JPEG stores sizes high byte first: 16000 is 0x3E80, written as 3E and then 80.
        bytes[at] = char(16000 >> 8);
        bytes[at + 1] = char(16000 & 0xff);
    }
    // 16000 * 16000 is 256,000,000 pixels against a default cap of 33,554,432. The last check does
    // the same in small: 64 * 64 = 4096 is over a cap of 64 * 63 = 4032.
    EXPECT_FALSE(KeyFrameToJpeg(AV_CODEC_ID_MJPEG, "", bytes, 320, picture, error));
    EXPECT_FALSE(error.empty());
    // And a lower cap refuses the real picture.
    EXPECT_FALSE(KeyFrameToJpeg(AV_CODEC_ID_MJPEG, "", vdztest::ReadFile(jpeg), 320, picture, error,
                                64 * 63));
}

} // namespace
