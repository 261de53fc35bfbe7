// The cameras of the status page fed as the media plugins feed the bus: a
// real clip's parameters and key frame become a picture (on Work, not on
// the event), camera and segment documents its state and recordings, the
// catalogue the whole list; the server serves the picture and each
// segment, and nothing outside the camera's directory.
#include "cameras.h"
#include "catalogue.h"
#include "metrics.h"
#include "routes.h"
#include "server.h"
#include "testsupport.h"
#include "vudezova-media.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ox::integ;

namespace {

// Drives CCameras with made-up bus events and reads back what the page would show: pictures,
// segment lists, served files and metrics. Fields, Params and Packet build the events, ReadClip
// supplies a real key frame and Get fetches a path from a running server. The clip tests share a
// fixture that makes a short H.264 file with ffmpeg, and they are skipped where it is missing. The
// picture test calls Work itself with chosen times, while the recordings test lets the server's
// ticker do the work and waits for the outcome.
constexpr uint32_t kCamera = 0x00010001;

struct Clip {
    std::string extradata, keyPacket;
    uint32_t width = 0, height = 0;
};

// Finds the first key packet and the parameters of the first stream. False for a file that can't
// be opened or has no key packet.
bool ReadClip(const std::string& path, Clip& clip) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    bool found = false;
    AVPacket* p = av_packet_alloc();
    if (avformat_find_stream_info(fmt, nullptr) >= 0 && p) {
        const AVCodecParameters* par = fmt->streams[0]->codecpar;
        // An MP4 file normally keeps the H.264 parameter sets here and not in the packets, so a
        // decoder needs them along with the key packet.
        clip.extradata.assign(reinterpret_cast<char*>(par->extradata), size_t(par->extradata_size));
        clip.width = uint32_t(par->width);
        clip.height = uint32_t(par->height);
        while (!found && av_read_frame(fmt, p) >= 0) {
            if (p->flags & AV_PKT_FLAG_KEY) {
                clip.keyPacket.assign(reinterpret_cast<char*>(p->data), size_t(p->size));
                found = true;
            }
            // Each packet that av_read_frame returns holds a reference, which must be given up
            // before the next read; the key packet has been copied out by then.
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return found;
}

// The event points into payload and doesn't copy it, so payload must live until OnEvent returns. A
// temporary built in the same call does.
_EventFields Fields(uint32_t source, uint32_t classes, uint32_t type, const std::string& payload) {
    _EventFields e;
    std::memset(&e, 0, sizeof e);
    e.sourceId = source;
    e.classes = classes;
    e.type = type;
    e.data = const_cast<char*>(payload.data());
    e.length = uint32_t(payload.size());
    return e;
}

// Lays the bytes out as OnParams expects them: the struct, then extradataLength bytes of
// extradata.
std::string Params(const Clip& clip, uint32_t generation) {
    _MediaParams p;
    std::memset(&p, 0, sizeof p);
    p.size = sizeof p;
    p.version = VDZ_MEDIA_VERSION;
    p.generation = generation;
    p.codec = VDZ_CODEC_H264;
    p.width = clip.width;
    p.height = clip.height;
    p.timeBaseNum = 1;
    p.timeBaseDen = 90000;
    p.extradataLength = uint32_t(clip.extradata.size());
    std::strcpy(p.name, "front");
    return std::string(reinterpret_cast<char*>(&p), sizeof p) + clip.extradata;
}

// The generation must equal the one given to Params, or OnEvent queues the frame without
// extradata. The codec is set here too, since OnEvent picks the decoder by the packet and not by
// the parameters.
_EventFields Packet(const std::string& payload, uint32_t generation, bool key) {
    _EventFields e = Fields(kCamera, EVT_VIDEO, VDZ_MEDIA_TYPE_PACKET, payload);
    _MediaPacketDetail d;
    std::memset(&d, 0, sizeof d);
    d.size = VDZ_MEDIA_PACKET_SIZE;
    d.version = VDZ_MEDIA_VERSION;
    d.generation = generation;
    d.codec = VDZ_CODEC_H264;
    d.keyFrame = key ? 1 : 0;
    d.timeBaseNum = 1;
    d.timeBaseDen = 90000;
    vdz_media_put_packet(&e.detail, &d);
    return e;
}

// Returns the raw reply, headers included, or an empty string if the connection fails.
std::string Get(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[65536];
        // The request asks for the connection to be closed, so the reply is complete when recv
        // returns 0.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            in.append(buf, size_t(n));
    }
    close(fd);
    return in;
}

class CamerasTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null") != 0)
            GTEST_SKIP() << "needs ffmpeg";
        const std::string clip = (m_Dir / "clip.mp4").string();
        // A third of a second, about eight frames, is enough because only the first key frame is
        // used.
        ASSERT_EQ(std::system(
                      ("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 0.3 "
                       "-c:v libx264 -pix_fmt yuv420p " +
                       clip)
                          .c_str()),
                  0);
        ASSERT_TRUE(ReadClip(clip, m_Clip));
    }
    vdztest::TempDir m_Dir;
    Clip m_Clip;
};

TEST_F(CamerasTest, KeyFramesBecomePicturesOffTheBusThread) {
    // A frame is copied at most every 3000 ms, and the times below are chosen around that.
    CCameras cameras(3000, 320);
    const std::string params = Params(m_Clip, 1);
    EXPECT_TRUE(cameras.OnEvent(Fields(kCamera, EVT_VIDEO, VDZ_MEDIA_TYPE_PARAMS, params), 1000));
    EXPECT_TRUE(cameras.OnEvent(Packet(m_Clip.keyPacket, 1, true), 1000));
    std::string jpeg;
    EXPECT_FALSE(cameras.Picture(kCamera, jpeg)) << "decoded on the bus thread";
    EXPECT_TRUE(cameras.Work(1100));
    ASSERT_TRUE(cameras.Picture(kCamera, jpeg));
    // A JPEG file starts with the two bytes FF D8.
    EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
    std::vector<CameraInfo> list = cameras.Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "front");
    EXPECT_EQ(list[0].codec, "h264");
    // The time handed to Work, 1100, and not the frame's arrival at 1000.
    EXPECT_EQ(list[0].pictureMs, 1100);

    // The next key frames within the refresh time cost no copy.
    cameras.OnEvent(Packet(std::string(100, 'x'), 1, true), 2000);
    // The copy at 1000 closed the window until 4000, so the frame at 2000 leaves Work nothing to
    // do.
    EXPECT_FALSE(cameras.Work(2100));
    // A broken key frame after it keeps the last good picture and says why.
    cameras.OnEvent(Packet(std::string(100, 'x'), 1, true), 4100);
    // 4100 is past 4000, so the frame is taken. Work returns true although decoding fails, because
    // it had a job.
    EXPECT_TRUE(cameras.Work(4200));
    list = cameras.Snapshot();
    EXPECT_EQ(list[0].pictureMs, 1100);
    EXPECT_FALSE(list[0].pictureError.empty());
    EXPECT_TRUE(cameras.Picture(kCamera, jpeg));

    // Hostile events: each is taken as media and changes nothing badly.
    _MediaParams tooLong;
    std::memset(&tooLong, 0, sizeof tooLong);
    tooLong.size = sizeof tooLong;
    tooLong.version = VDZ_MEDIA_VERSION;
    tooLong.extradataLength = 1000; // more than follows
    // The first claims 1000 bytes of extradata but ends after the struct; the second is shorter
    // than the struct.
    const std::string bad[] = {std::string(reinterpret_cast<char*>(&tooLong), sizeof tooLong),
                               "short", std::string(200, '\xff')};
    for (const std::string& b : bad)
        cameras.OnEvent(Fields(kCamera, EVT_VIDEO, VDZ_MEDIA_TYPE_PARAMS, b), 5000);
    // None of these gives a usable camera number: -1 and 1e30 lie outside the range Number accepts
    // and read as 0.
    for (const char* doc :
         {"", "{", "[]", "{\"camera\":-1}", "{\"camera\":1e30,\"name\":\"x\"}", "null"})
        cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_CAMERA, doc), 5000);
    EXPECT_EQ(cameras.Snapshot().size(), 1u);
    // A packet of a camera whose parameters never came is not copied.
    _EventFields stranger = Packet(m_Clip.keyPacket, 1, true);
    stranger.sourceId = 0x00010002;
    cameras.OnEvent(stranger, 9000);
    // OnEvent returns at the lookup of an unknown camera, before it stores anything.
    EXPECT_FALSE(cameras.Work(9100));
}

TEST_F(CamerasTest, RecordingsComeFromTheCatalogueAndAreServed) {
    const std::string dir = (m_Dir / "front").string();
    std::filesystem::create_directories(dir);
    std::vector<ox::media::SegmentDoc> docs;
    for (int i = 0; i < 3; ++i) {
        ox::media::SegmentDoc d;
        d.camera = kCamera;
        d.name = "front";
        // Three segments of ten seconds, each starting where the one before ends.
        d.startUs = 1766088900000000LL + i * 10000000LL;
        d.endUs = d.startUs + 10000000LL;
        d.frames = 250;
        d.file = "front-" + ox::media::FileStamp(d.startUs) + ".mp4";
        d.dir = dir;
        vdztest::WriteFile(dir + "/" + d.file, "segment " + std::to_string(i));
        d.bytes = 9;
        docs.push_back(d);
    }
    // Lies one level above the camera's directory; the requests and catalogue lines below try to
    // reach it.
    vdztest::WriteFile(m_Dir / "secret", "not for you");
    ASSERT_TRUE(ox::media::RewriteCatalogue(dir, {docs[0], docs[1]}));

    CBusView view;
    CCameras cameras;
    const std::string params = Params(m_Clip, 1);
    cameras.OnEvent(Fields(kCamera, EVT_VIDEO, VDZ_MEDIA_TYPE_PARAMS, params), 1000);
    cameras.OnEvent(Packet(m_Clip.keyPacket, 1, true), 1000);
    // 65537 is kCamera, 0x00010001, in decimal.
    const std::string camera = "{\"camera\":65537,\"name\":\"front\",\"state\":\"streaming\","
                               "\"generation\":1,\"codec\":\"h264\","
                               "\"width\":640,\"height\":360,\"frames\":1234,\"refused\":2}";
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_CAMERA, camera), 1000);
    // The recorder closes the third segment: the catalogue holds all three.
    ASSERT_TRUE(ox::media::AppendCatalogue(dir, docs[2]));
    // Sent only after the line is in the catalogue: Work reads the catalogue because of this event
    // and must find all three.
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_SEGMENT, ox::media::ToJson(docs[2])),
                    1000);

    CStatusServer server(view, &cameras);
    ServerOptions o;
    // Port 0 lets the system pick a free one; server.Port() tells which.
    o.port = 0;
    o.tickMs = 50;
    std::string error;
    ASSERT_TRUE(server.Start(o, error)) << error;
    // The event itself lists only the third segment. Three entries show that the ticker has run
    // Work and read the catalogue.
    ASSERT_TRUE(vdztest::WaitUntil([&] { return cameras.Snapshot()[0].segments.size() == 3; }));
    const std::string json = Route("GET", "/status.json", StatusSources{view, &cameras}).body;
    EXPECT_NE(json.find(
                  "\"cameras\":[{\"id\":\"0x00010001\",\"name\":\"front\",\"state\":\"streaming\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"refused\":2"), std::string::npos);
    // The times are in milliseconds here, a thousandth of startUs and endUs in docs[0].
    EXPECT_NE(json.find("{\"start\":1766088900000,\"end\":1766088910000,\"frames\":250,\"bytes\":9,"
                        "\"file\":\"" +
                        docs[0].file + "\"}"),
              std::string::npos)
        << json;

    const int port = server.Port();
    const std::string picture = Get(port, "/cameras/0x00010001/picture.jpg");
    EXPECT_EQ(picture.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(picture.find("Content-Type: image/jpeg"), std::string::npos);
    // Indexes start at 0, so 2 is the newest of the three.
    const std::string segment = Get(port, "/cameras/0x00010001/segments/2");
    EXPECT_EQ(segment.rfind("HTTP/1.1 200", 0), 0u) << segment;
    EXPECT_NE(segment.find("Content-Disposition: attachment; filename=\"" + docs[2].file + "\""),
              std::string::npos);
    EXPECT_EQ(segment.substr(segment.size() - 9), "segment 2");
    // In turn: past the last index, a leading zero, a negative number, a climb out of the
    // directory, an unknown camera, a digit that isn't hex, a number beyond 64 bits and no camera
    // at all.
    for (const char* path :
         {"/cameras/0x00010001/segments/3", "/cameras/0x00010001/segments/01",
          "/cameras/0x00010001/segments/-1", "/cameras/0x00010001/segments/../../secret",
          "/cameras/0x00010002/picture.jpg", "/cameras/0x0001000g/picture.jpg",
          "/cameras/0x00010001/segments/99999999999999999999", "/cameras/"})
        EXPECT_EQ(Get(port, path).rfind("HTTP/1.1 404", 0), 0u) << path;

    // Retention deleted the oldest: after the next document the list follows.
    ASSERT_TRUE(ox::media::RewriteCatalogue(dir, {docs[1], docs[2]}));
    std::filesystem::remove(dir + "/" + docs[0].file);
    // The same document again: it adds a second entry for the third segment until Work puts the
    // catalogue's list in its place.
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_SEGMENT, ox::media::ToJson(docs[2])),
                    2000);
    ASSERT_TRUE(vdztest::WaitUntil([&] {
        auto s = cameras.Snapshot()[0].segments;
        return s.size() == 2 && s[0].file == docs[1].file;
    }));
    // A catalogue line naming a file elsewhere is never served.
    vdztest::WriteFile(
        dir + "/catalogue.jsonl",
        "{\"camera\":65537,\"name\":\"front\",\"start\":\"2026-12-18T20:15:00.000Z\",\"end\":"
        "\"2026-12-18T20:15:10.000Z\",\"frames\":1,\"bytes\":1,\"file\":\"../secret\"}\n");
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_SEGMENT, ox::media::ToJson(docs[2])),
                    3000);
    // The catalogue's name holds a slash, which Keep refuses, so the list ends up empty although
    // the event itself named a plain file.
    ASSERT_TRUE(vdztest::WaitUntil([&] { return cameras.Snapshot()[0].segments.empty(); }));
    EXPECT_EQ(Get(port, "/cameras/0x00010001/segments/0").find("not for you"), std::string::npos);
    // Nor one of the recorder's naming that is a link to it, nor a file
    // whose name the recorder never gives.
    std::filesystem::create_symlink(m_Dir / "secret", dir + "/front-20261218T201500.000Z.mp4");
    vdztest::WriteFile(dir + "/front-notes.mp4", "not for you either");
    // Both names are plain and enter the list, so the refusal has to come when the file is served.
    for (const char* file : {"front-20261218T201500.000Z.mp4", "front-notes.mp4"}) {
        SCOPED_TRACE(file);
        vdztest::WriteFile(dir + "/catalogue.jsonl",
                           "{\"camera\":65537,\"name\":\"front\",\"start\":\"2026-12-18T20:15:00."
                           "000Z\",\"end\":\"2026-12-18T20:15:10.000Z\",\"frames\":1,\"bytes\":1,"
                           "\"file\":\"" +
                               std::string(file) + "\"}\n");
        cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_SEGMENT,
                               ox::media::ToJson(docs[2])),
                        4000);
        // The name is checked as well as the size, because the list of the round before also has
        // one entry.
        ASSERT_TRUE(vdztest::WaitUntil([&] {
            auto s = cameras.Snapshot()[0].segments;
            return s.size() == 1 && s[0].file == file;
        }));
        const std::string reply = Get(port, "/cameras/0x00010001/segments/0");
        EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
        // The linked file and the notes both begin with these words, so one search covers both.
        EXPECT_EQ(reply.find("not for you"), std::string::npos);
    }
}

// The page's metrics for an operator's alerts: per camera by name its
// state, reconnects, counts, bytes and key-frame age, its recorder's
// segments and free space, the recorder's deletions, errors and queue, the process's CPU time and start; all of it read
// by the exposition format's own parser.
TEST(CameraMetrics, SayWhatAnOperatorAlertsOn) {
    vdztest::TempDir dir;
    CCameras cameras;
    // The quotes in the name check that label values are escaped.
    auto doc = [](const char* state, int frames, int refused) {
        return std::string("{\"camera\":65537,\"name\":\"front \\\"door\\\"\",\"state\":\"") +
               state + "\",\"frames\":" + std::to_string(frames) +
               ",\"refused\":" + std::to_string(refused) + "}";
    };
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_CAMERA, doc("streaming", 10, 0)),
                    1000);
    const std::string key(1000, 'k'), delta(200, 'd');
    // The camera is known from its document, so its packets are counted although no parameters
    // have come.
    cameras.OnEvent(Packet(key, 1, true), 2000);
    cameras.OnEvent(Packet(delta, 1, false), 2040);
    // Leaving streaming counts one reconnect; coming back in the next document adds none.
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_CAMERA, doc("retrying", 50, 3)), 3000);
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_CAMERA, doc("streaming", 60, 4)),
                    3500);
    ox::media::SegmentDoc seg;
    seg.camera = kCamera;
    seg.name = "front";
    seg.bytes = 123456;
    seg.frames = 25;
    seg.file = "a.mp4";
    seg.dir = dir.path().string();
    EXPECT_EQ(RecorderMetrics(cameras.Recorder()), "") << "nothing told yet, nothing shown";
    // The recorder's counts are spliced in by hand: the closing brace is taken off, the object is
    // added and the text is closed again.
    std::string told = ox::media::ToJson(seg);
    told.pop_back();
    told += ",\"recorder\":{\"deletedForQuota\":3,\"deletedForFreeSpace\":2,"
            "\"writeErrors\":1,\"queueBytes\":65536}}";
    cameras.OnEvent(Fields(kCamera, EVT_SUB4, VDZ_MEDIA_TYPE_SEGMENT, told), 4000);
    // The key frame came at 2000 and the metrics are made for 4500, which gives the age of 2.500
    // below.
    const std::string m = CameraMetrics(cameras.Snapshot(), 4500) +
                          RecorderMetrics(cameras.Recorder()) + ProcessMetrics();
    const std::string l =
        "{camera=\"front \\\"door\\\"\",source=\"0x00010001\",name=\"front \\\"door\\\"\"} ";
    // The 1200 bytes are 1000 of the key packet plus 200 of the other; frames and refused are
    // those of the last camera document. The newlines put round each line make the match cover it
    // whole.
    for (const std::string& line :
         {"vudezova_camera_up" + l + "1", "vudezova_camera_reconnects_total" + l + "1",
          "vudezova_camera_frames_admitted_total" + l + "60",
          "vudezova_camera_frames_refused_total" + l + "4",
          "vudezova_camera_bytes_total" + l + "1200",
          "vudezova_camera_last_key_frame_age_seconds" + l + "2.500",
          "vudezova_recorder_segments_written_total" + l + "1",
          "vudezova_recorder_bytes_written_total" + l + "123456",
          std::string("vudezova_recorder_deletions_total{reason=\"quota\"} 3"),
          std::string("vudezova_recorder_deletions_total{reason=\"free_space\"} 2"),
          std::string("vudezova_recorder_write_errors_total 1"),
          std::string("vudezova_recorder_queue_bytes 65536")})
        EXPECT_NE(m.find("\n" + line + "\n"), std::string::npos) << line << "\n" << m;
    // Only the name and labels are compared, as the value depends on the disk.
    EXPECT_NE(m.find("\nvudezova_recorder_disk_free_bytes" + l), std::string::npos) << m;
    EXPECT_NE(m.find("\nprocess_cpu_seconds_total "), std::string::npos) << m;
    // The process started a moment ago, by the wall clock.
    const size_t at = m.find("\nprocess_start_time_seconds ");
    ASSERT_NE(at, std::string::npos) << m;
    // The 28 characters skipped are the newline, the 26 of the name and the space before the
    // value.
    const double start = std::atof(m.c_str() + at + 28);
    EXPECT_LT(std::abs(start - double(time(nullptr))), 600.0) << m;

    vdztest::WriteFile(dir / "metrics", m);
    // The script's exit status decides the result; its output goes to a file that is shown on
    // failure.
    const std::string cmd = "/usr/bin/python3 " VDZ_METRICS_CHECK " " + (dir / "metrics").string() +
                            " > " + (dir / "out").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << vdztest::ReadFile(dir / "out");
}

} // namespace
