// What the dispatcher's side of an analyser does with packets: copies them
// into a queue bounded in bytes, drops everything up to the next key frame
// once it is full rather than wait, takes only key frames when so set;
// and the thread starts and stops with a queue of undecodable packets.
#include "analyser.h"

#include <gtest/gtest.h>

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

} // namespace
