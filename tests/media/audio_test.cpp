// A camera's audio through the real core: clips made here and RTSP cameras
// from a GStreamer server on loopback, each with a tone in one codec or
// none. Where MP4 carries the codec, every segment has an audio track whose
// packets are those sent, in step with its video; where it does not, one
// log line for the camera and the video recorded as without audio.
#include "mediatest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

using namespace std::chrono_literals;
using namespace mediatest;

namespace {

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast",     "-bf",
                                        "0",    "-g",      "25",      "-sc_threshold", "0"};

// Each segment of the camera: a key frame first, its video frames as the
// catalogue says, and audio (when carried) over the same span of time.
// Returns the audio packets recorded.
size_t CheckSegments(CMediaCore& core, const std::string& camera, const char* audioCodec,
                     int sampleRate) {
    size_t audio = 0;
    auto docs = core.Catalogue(camera);
    EXPECT_GE(docs.size(), 2u);
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.file);
        const fs::path file = core.Dir() / "recordings" / camera / doc.file;
        Probe video = ProbeFile(file, "v:0");
        EXPECT_TRUE(video.ok);
        EXPECT_EQ(video.codec, "h264");
        EXPECT_FALSE(video.packets.empty());
        if (video.packets.empty())
            continue;
        EXPECT_TRUE(video.packets.front().key);
        EXPECT_EQ(video.packets.size(), doc.frames);
        Probe sound = ProbeFile(file, "a:0");
        if (audioCodec == nullptr) {
            EXPECT_FALSE(sound.ok) << "an audio track where none was carried";
            continue;
        }
        EXPECT_TRUE(sound.ok);
        EXPECT_EQ(sound.codec, audioCodec);
        EXPECT_EQ(sound.sampleRate, sampleRate);
        EXPECT_FALSE(sound.packets.empty());
        if (sound.packets.empty())
            continue;
        // In step: the tone starts and ends with the pictures, within a few
        // of its packets and a frame.
        EXPECT_NEAR(sound.Start(), video.Start(), 0.1);
        EXPECT_NEAR(sound.End(), video.End(), 0.15);
        for (size_t i = 1; i < sound.packets.size(); ++i)
            EXPECT_GT(sound.packets[i].dts, sound.packets[i - 1].dts) << i;
        audio += sound.packets.size();
    }
    return audio;
}

struct ClipCase {
    const char* name;
    const char* file;
    std::vector<std::string> audio; // ffmpeg's audio arguments; none: no audio
    const char* recorded;           // the segments' audio codec; null: none
    int sampleRate;
};

// A clip's camera, recorded to its end: its audio packets in the segments
// are the clip's, but for the few before the first key frame's time. The
// AAC camera's first segment exported holds the same audio.
TEST(MediaAudio, AClipsAudioIsRecordedBesideItsVideoWhereMp4CarriesIt) {
    const ClipCase cases[] = {
        {"aac", "aac.mp4", {"-c:a", "aac", "-b:a", "64k"}, "aac", 48000},
        {"alaw", "alaw.mkv", {"-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"}, nullptr, 0},
        {"mulaw", "mulaw.mkv", {"-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"}, nullptr, 0},
        {"mute", "mute.mp4", {}, nullptr, 0},
    };
    vdztest::TempDir dir;
    std::string cameras, sources;
    for (const ClipCase& c : cases) {
        const fs::path file = dir / c.file;
        ASSERT_TRUE(MakeClip(file, kH264, 4, c.audio)) << c.name;
        cameras += std::string(cameras.empty() ? "" : ",") + c.name;
        sources += std::string(c.name) + ".url = " + file.string() + "\n";
    }
    CMediaCore core(dir.path() / "core");
    core.Conf("media-source", "cameras = " + cameras + "\n" + sources);
    core.Conf("media-recorder", "segment_seconds = 2\n");
    core.Conf("media-export", "camera = 0x00530001\nsegment = 1\n");
    core.Start();
    for (const ClipCase& c : cases)
        ASSERT_TRUE(core.WaitFor(std::string("camera ") + c.name + ": end of")) << core.Output();
    ASSERT_TRUE(core.WaitFor("media export: playback ended: complete")) << core.Output();
    ASSERT_EQ(core.Stop(), 0);

    auto exported = core.Stats("media-export");
    ASSERT_EQ(exported["files"], "1");
    const auto docs = core.Catalogue("aac");
    ASSERT_FALSE(docs.empty());
    const fs::path first = core.Dir() / "recordings" / "aac" / docs[0].file;
    const Probe segVideo = ProbeFile(first, "v:0"), segAudio = ProbeFile(first, "a:0");
    const Probe outVideo = ProbeFile(core.Dir() / exported["file"], "v:0");
    const Probe outAudio = ProbeFile(core.Dir() / exported["file"], "a:0");
    ASSERT_TRUE(outAudio.ok) << "the export has no audio";
    EXPECT_EQ(outAudio.codec, "aac");
    EXPECT_EQ(outVideo.packets.size(), segVideo.packets.size());
    // The range ends with the last picture: audio past it stays out.
    EXPECT_LE(outAudio.packets.size(), segAudio.packets.size());
    EXPECT_GE(outAudio.packets.size() + 3, segAudio.packets.size());
    EXPECT_NEAR(outAudio.Start() - outVideo.Start(), segAudio.Start() - segVideo.Start(), 0.03);

    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe input = ProbeFile(dir / c.file, "a:0");
        const size_t recorded = CheckSegments(core, c.name, c.recorded, c.sampleRate);
        if (c.recorded != nullptr) {
            EXPECT_TRUE(input.ok);
            EXPECT_LE(recorded, input.packets.size());
            EXPECT_GE(recorded + 2, input.packets.size());
        }
        const std::string line = std::string("camera ") + c.name + ": its audio";
        EXPECT_EQ(core.Count(line), c.recorded == nullptr && !c.audio.empty() ? 1 : 0)
            << core.Output();
    }
    EXPECT_EQ(core.Count("cannot write"), 0) << core.Output();
    EXPECT_EQ(core.Stats("media-recorder")["lost"], "0");
}

// Key frames 12 s apart at 25 frames/s, with AAC at 48 kHz: more packets
// than the core admits after one key frame. The video is admitted whole;
// the audio gives way before each key frame, said once.
TEST(MediaAudio, AudioGivesWayWhereKeyFramesComeTooFarApartForBoth) {
    vdztest::TempDir dir;
    const fs::path clip = dir / "sparse.mp4";
    ASSERT_TRUE(MakeClip(clip,
                         {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "300",
                          "-keyint_min", "300", "-sc_threshold", "0"},
                         26, {"-c:a", "aac", "-b:a", "32k"}));
    const Probe video = ProbeFile(clip, "v:0"), audio = ProbeFile(clip, "a:0");
    CMediaCore core(dir.path() / "core");
    core.Conf("media-source",
              "cameras = sparse\nsparse.url = " + clip.string() + "\nsparse.realtime = 0\n");
    core.Conf("media-recorder", "segment_seconds = 2\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera sparse: end of")) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    auto source = core.Stats("media-source");
    EXPECT_EQ(source["sparse.refused_dropped"], "0");
    EXPECT_EQ(source["sparse.admitted"], std::to_string(video.packets.size()));
    EXPECT_EQ(core.Count("camera sparse: its key frames come too far apart"), 1) << core.Output();
    size_t recordedVideo = 0, recordedAudio = 0;
    for (const auto& doc : core.Catalogue("sparse")) {
        const fs::path file = core.Dir() / "recordings" / "sparse" / doc.file;
        recordedVideo += ProbeFile(file, "v:0").packets.size();
        recordedAudio += ProbeFile(file, "a:0").packets.size();
    }
    EXPECT_EQ(recordedVideo, video.packets.size());
    // Audio all the way to where the rest of each group needs the room.
    EXPECT_LT(recordedAudio, audio.packets.size());
    EXPECT_GT(recordedAudio, audio.packets.size() / 2);
}

// RTSP cameras with AAC, Opus, G.711 and without audio, served live: each
// camera's video is recorded whole, its AAC or Opus beside it.
TEST(MediaAudio, AnRtspCamerasAudioIsRecordedBesideItsVideo) {
    struct RtspCase {
        const char* name;
        const char* audio; // rtsp_server.py's audio argument, or null
        const char* recorded;
        int sampleRate;
    };
    const RtspCase cases[] = {
        {"aac", "aac", "aac", 48000},
        {"opus", "opus", "opus", 48000},
        {"pcmu", "mulaw", nullptr, 0},
        {"mute", nullptr, nullptr, 0},
    };
    std::vector<std::unique_ptr<vdztest::Child>> servers;
    std::string cameras, sources;
    for (const RtspCase& c : cases) {
        const int port = vdztest::FreeLoopbackPort();
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(VDZ_MEDIA_SCRIPTS) + "/rtsp_server.py",
                                         std::to_string(port)};
        if (c.audio)
            argv.push_back(c.audio);
        servers.push_back(std::make_unique<vdztest::Child>(argv));
        ASSERT_TRUE(servers.back()->WaitForStdout("ready", 20s)) << c.name;
        cameras += std::string(cameras.empty() ? "" : ",") + c.name;
        sources += std::string(c.name) + ".url = rtsp://127.0.0.1:" + std::to_string(port) +
                   "/cam\n" + c.name + ".transport = tcp\n";
    }
    vdztest::TempDir dir;
    CMediaCore core(dir.path() / "core");
    core.Conf("media-source", "cameras = " + cameras + "\n" + sources);
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    for (const RtspCase& c : cases)
        ASSERT_TRUE(core.WaitFor(std::string("media recorder: segment ") +
                                     (dir.path() / "core" / "recordings" / c.name).string(),
                                 2, 30s))
            << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    for (auto& server : servers) {
        server->Kill(SIGTERM);
        server->Wait(10s);
    }
    auto recorder = core.Stats("media-recorder");
    EXPECT_EQ(recorder["lost"], "0");
    for (const RtspCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t audio = CheckSegments(core, c.name, c.recorded, c.sampleRate);
        if (c.recorded) {
            EXPECT_GT(audio, 40u); // a second's worth at least
        }
        EXPECT_EQ(core.Count(std::string("camera ") + c.name + ": its audio"),
                  c.recorded == nullptr && c.audio ? 1 : 0)
            << core.Output();
    }
}

} // namespace
