// What the dispatcher's side of an analyser does with packets: copies them
// into a queue bounded in bytes, drops everything up to the next key frame
// once it is full rather than wait, takes only key frames when so set;
// and the thread starts and stops with a queue of undecodable packets.
// Then a stream encoded here (MPEG-4 Part 2, a key frame every second)
// with a box crossing it, pushed while the analyser's thread decodes: its
// event posted, catalogued and with a JPEG snapshot; an event still open
// when the analyser stops is ended then; with B-frames analysed at half
// their rate, the B-frames between analysed pictures are not decoded, and
// the event is the same.
#include "analyser.h"

#include "testsupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <filesystem>
#include <thread>

using namespace ox::media;

namespace {

_MediaPacketDetail Packet(bool key, uint32_t sequence) {
    _MediaPacketDetail d{};
    d.size = VDZ_MEDIA_PACKET_SIZE;
    d.version = VDZ_MEDIA_VERSION;
    d.codec = VDZ_CODEC_H264;
    d.keyFrame = key ? 1 : 0;
    d.sequence = sequence;
    d.pts = d.dts = sequence;
    d.timeBaseNum = 1;
    d.timeBaseDen = 25;
    return d;
}

TEST(MotionAnalyser, AFullQueueDropsUpToTheNextKeyFrame) {
    MotionSettings global;
    global.queueBytes = 1 << 20;
    std::vector<std::string> posted, logged;
    CAnalyser a(
        0x00530001, "door", CameraMotionSettings{}, global,
        [&](const std::string& doc) { posted.push_back(doc); },
        [&](const std::string& line) { logged.push_back(line); });
    const std::vector<uint8_t> bytes(64 << 10, 0x42);
    // Not started: nothing is taken off the queue.
    for (uint32_t i = 0; i < 40; ++i)
        a.PushPacket(Packet(i == 0, i), bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(a.Counts().dropped, 40u - 16u); // 16 x 64 KiB fill 1 MiB
    a.PushPacket(Packet(false, 40), bytes.data(), 10);
    EXPECT_EQ(a.Counts().dropped, 25u) << "a small packet after a drop waits for a key frame";
    ASSERT_TRUE(a.Start());
    a.Stop();
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(a.Counts().events, 0u);
}

// A stream of pictures past max_pixels is refused once per stream, not at
// each key frame's parameters.
TEST(MotionAnalyser, PicturesTooLargeAreRefusedOnce) {
    MotionSettings global;
    global.maxPixels = 100 * 100;
    std::vector<std::string> logged;
    CAnalyser a(
        0x00530001, "door", CameraMotionSettings{}, global, [](const std::string&) {},
        [&](const std::string& line) { logged.push_back(line); });
    StreamParams p;
    p.codec = VDZ_CODEC_H264;
    p.width = 160;
    p.height = 120;
    p.timeBase = {1, 90000};
    for (int i = 0; i < 3; ++i)
        a.PushParams(p);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(vdztest::WaitUntil([&] { return a.Counts().params == 3; }));
    a.Stop();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(
        logged[0],
        "camera door: not analysed: its pictures of 160x120 are larger than max_pixels 10000");
}

TEST(MotionAnalyser, KeyFramesOnlyTakesNothingElse) {
    MotionSettings global;
    global.queueBytes = 1 << 20;
    CameraMotionSettings s;
    s.keyFramesOnly = true;
    CAnalyser a(
        0x00530001, "door", s, global, [](const std::string&) {}, [](const std::string&) {});
    const std::vector<uint8_t> bytes(300 << 10, 0);
    for (uint32_t i = 0; i < 20; ++i)
        a.PushPacket(Packet(i % 10 == 0, i), bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(a.Counts().dropped, 0u);
}

// 160x120 at 10 pictures a second: bars, and a white box crossing them
// between 2 s and 5 s.
struct Encoded {
    StreamParams params;
    std::vector<std::pair<_MediaPacketDetail, std::vector<uint8_t>>> packets;
};

Encoded Encode(int frames, int64_t wallStartUs, int bFrames) {
    Encoded out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    c->width = 160;
    c->height = 120;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 10};
    c->gop_size = 10;
    c->max_b_frames = bFrames;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0)
        return out;
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    av_frame_get_buffer(f, 0);
    out.params.codec = VDZ_CODEC_MPEG4;
    out.params.width = 160;
    out.params.height = 120;
    out.params.timeBase = c->time_base;
    out.params.name = "door";
    out.params.extradata.assign(c->extradata, c->extradata + c->extradata_size);
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            _MediaPacketDetail d = Packet((p->flags & AV_PKT_FLAG_KEY) != 0, uint32_t(p->dts));
            d.codec = VDZ_CODEC_MPEG4;
            d.timeBaseDen = 10;
            d.pts = p->pts;
            d.dts = p->dts;
            // The clock's time of its arrival: in decoding order.
            d.wallUs = wallStartUs + (p->dts + bFrames) * 100000;
            out.packets.emplace_back(d, std::vector<uint8_t>(p->data, p->data + p->size));
            av_packet_unref(p);
        }
    };
    for (int i = 0; i < frames; ++i) {
        av_frame_make_writable(f);
        const int bx = i >= 20 && i < 50 ? 4 + (i - 20) * 4 : -100;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) {
                const bool box = x >= bx && x < bx + 24 && y >= 48 && y < 72;
                f->data[0][y * f->linesize[0] + x] = uint8_t(box ? 235 : 40 + (x / 20) * 22);
            }
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 80; ++x)
                f->data[1][y * f->linesize[1] + x] = f->data[2][y * f->linesize[2] + x] = 128;
        f->pts = i;
        avcodec_send_frame(c, f);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

struct Posted {
    CMutex mutex;
    std::vector<std::string> docs GUARDED_BY(mutex);
    size_t Count() {
        CMutexLock lock(mutex);
        return docs.size();
    }
};

TEST(MotionAnalyser, AStreamsEventIsPostedCataloguedAndSnapshotted) {
    constexpr int64_t kWall0 = 1797624900000000;
    vdztest::TempDir dir;
    MotionSettings global;
    global.directory = dir.path().string();
    struct Case {
        int frames; // 90: to the end; 40: stopped in the event
        int bFrames, rate;
    };
    for (const Case c : {Case{90, 0, 10}, Case{40, 0, 10}, Case{90, 1, 5}}) {
        const int frames = c.frames;
        SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(c.bFrames) +
                     " B-frames, at " + std::to_string(c.rate));
        CameraMotionSettings s;
        s.detector.quietUs = 1500000;
        s.rate = c.rate;
        Encoded e = Encode(frames, kWall0 + frames * 1000000000LL, c.bFrames);
        ASSERT_FALSE(e.packets.empty());
        Posted posted;
        std::vector<std::string> logged;
        CAnalyser a(
            0x00530001, "door", s, global,
            [&](const std::string& doc) {
                CMutexLock lock(posted.mutex);
                posted.docs.push_back(doc);
            },
            [&](const std::string& line) { logged.push_back(line); });
        ASSERT_TRUE(a.Start());
        a.PushParams(e.params);
        for (const auto& [d, bytes] : e.packets)
            a.PushPacket(d, bytes.data(), uint32_t(bytes.size()));
        // The whole stream ends its event; the shorter one is stopped in it.
        const size_t wanted = frames == 90 ? 2 : 1;
        const auto posts = [&] { return posted.Count() == wanted; };
        ASSERT_TRUE(vdztest::WaitUntil(posts, std::chrono::seconds(20)));
        const auto taken = [&] { return a.Counts().packets == e.packets.size(); };
        ASSERT_TRUE(vdztest::WaitUntil(taken)); // at 40 the event is still open
        a.Stop();
        ASSERT_EQ(posted.Count(), 2u);
        MotionDoc start, end;
        {
            CMutexLock lock(posted.mutex);
            ASSERT_TRUE(FromJson(posted.docs[0], start));
            ASSERT_TRUE(FromJson(posted.docs[1], end));
        }
        const int64_t zero = kWall0 + frames * 1000000000LL;
        EXPECT_NEAR((start.startUs - zero) / 1e6, 2.0, 0.5);
        EXPECT_NEAR((end.endUs - zero) / 1e6, frames == 90 ? 4.9 : 3.9, 0.5);
        EXPECT_EQ(a.Counts().errors, 0u);
        EXPECT_EQ(a.Counts().events, 1u);
        // Every picture of the rate analysed; with B-frames, those between
        // them not even decoded.
        EXPECT_NEAR(double(a.Counts().pictures), frames * c.rate / 10.0, 2);
        if (c.bFrames > 0)
            EXPECT_LE(a.Counts().decoded, size_t(frames * 6 / 10));
        else
            EXPECT_EQ(a.Counts().decoded, size_t(frames));
        ASSERT_FALSE(start.snapshot.empty());
        const std::string jpeg = vdztest::ReadFile(dir.path() / "door" / start.snapshot);
        ASSERT_GT(jpeg.size(), 4u);
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
        CEventCatalogue cat((dir.path() / "door").string(), 100, [](const std::string&) {});
        cat.Load();
        ASSERT_FALSE(cat.Events().empty());
        EXPECT_EQ(ToJson(cat.Events().back()), ToJson(end));
    }
}

} // namespace
