// The live view in the real core, fed by clips through the media source
// plugin: a real browser plays a camera within moments of opening the page
// and explains the one it cannot play; sixteen viewers of one camera, two
// of them never reading, cost the others and the recorder no frame; and
// viewers that leave, mid-fragment or stalled, leave nothing behind.
#include "integtest.h"
#include "mediatest.h"
#include "server.h"

#include <cJSON.h>

#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace mediatest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFront = "0x00530001"; // the source's first camera

// The number after "key": in a JSON text, or -1.
long JsonNumber(const std::string& json, const std::string& key) {
    const size_t p = json.find("\"" + key + "\":");
    return p == std::string::npos ? -1 : std::atol(json.c_str() + p + key.size() + 3);
}

// GET (or, with a body, POST) on loopback, the connection closed after the
// answer.
std::string Get(int port, const std::string& path, const std::string& headers = "",
                const std::string& body = "") {
    const int fd = vdztest::ConnectLoopback(port);
    if (fd < 0)
        return "";
    const std::string req =
        (body.empty() ? "GET " : "POST ") + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\n" +
        (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + headers +
        "\r\n" + body;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return vdztest::ReadToEnd(fd);
}

int Connect(int port, int receiveBuffer = 0) {
    const int fd = vdztest::ConnectLoopback(port, receiveBuffer);
    if (fd < 0)
        return -1;
    // HTTP/1.0: the body comes as it is, not in chunks, to the connection's end.
    const std::string req = "GET /cameras/" + std::string(kFront) + "/live.mp4 HTTP/1.0\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

// A viewer that reads: its bytes, and the fragments found in them.
struct Reader {
    int fd = -1;
    std::string bytes;
    size_t parsed = 0; // body bytes walked so far
    size_t body = std::string::npos;
    std::vector<uint32_t> sequences;
    bool firstKey = false;
    int inits = 0;

    void Walk() {
        if (body == std::string::npos) {
            body = bytes.find("\r\n\r\n");
            if (body == std::string::npos)
                return;
            body += 4;
            parsed = body;
        }
        auto u32 = [&](size_t at) {
            return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                   uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
        };
        while (parsed + 8 <= bytes.size()) {
            const uint32_t size = u32(parsed);
            if (size < 8 || parsed + size > bytes.size())
                return;
            const std::string type = bytes.substr(parsed + 4, 4);
            if (type == "ftyp")
                ++inits;
            if (type == "moof") {
                if (sequences.empty())
                    firstKey = u32(parsed + 96) == 0x02000000u; // the sample's flags
                sequences.push_back(u32(parsed + 20));
            }
            parsed += size;
        }
    }
    // True when every fragment's number follows the one before.
    bool Gapless() const {
        for (size_t i = 1; i < sequences.size(); ++i)
            if (sequences[i] != sequences[i - 1] + 1)
                return false;
        return !sequences.empty();
    }
};

// The live view and a camera recording one-second segments, and one motion
// event in its events catalogue as the detector writes it (a start line,
// an end line, a JPEG snapshot), starting 0.3 s into the fourth segment.
struct Recorded {
    std::vector<ox::media::SegmentDoc> segments;
    int64_t eventUs = 0;
    std::string snapshot = "front-event.jpg";
    int port = 0; // the live view's
};

void WriteConf(CMediaCore& core, const fs::path& clip, int livePort, const std::string& extra);

bool RecordWithAnEvent(CMediaCore& core, const vdztest::TempDir& dir, Recorded& out) {
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "live-view.so", dir / "plugins" / "live-view.so");
    out.port = vdztest::FreeLoopbackPort();
    const fs::path clip = dir / "clip.mp4";
    if (!MakeClip(clip, {"-c:v", "libx264", "-g", "25", "-bf", "0"}, 4))
        return false;
    WriteConf(core, clip, out.port, "pre_roll = 2\n");
    core.Conf("media-recorder", "directory = recordings\nsegment_seconds = 1\n");
    core.Start();
    if (!vdztest::WaitUntil([&] { return core.Catalogue("front").size() >= 6; }, 60s))
        return false;
    out.segments = core.Catalogue("front");
    out.eventUs = out.segments[3].startUs + 300000;
    const fs::path cameraDir = dir / "recordings" / "front";
    if (std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120 -frames:v 1 " +
                     (cameraDir / out.snapshot).string())
                        .c_str()) != 0)
        return false;
    const std::string start = ox::media::IsoTime(out.eventUs),
                      end = ox::media::IsoTime(out.eventUs + 1500000);
    const std::string common = "{\"camera\":5439489,\"name\":\"front\",\"start\":\"" + start +
                               "\",\"score\":0.4,\"box\":{\"x\":0.1,\"y\":0.1,\"w\":0.5,"
                               "\"h\":0.5},\"snapshot\":\"" +
                               out.snapshot + "\"";
    vdztest::WriteFile(cameraDir / "events.jsonl", common + ",\"state\":\"start\"}\n" + common +
                                                       ",\"state\":\"end\",\"end\":\"" + end +
                                                       "\"}\n");
    return true;
}

void WriteConf(CMediaCore& core, const fs::path& clip, int livePort, const std::string& extra) {
    core.Conf("media-source",
              "cameras = front\nfront.url = \"" + clip.string() + "\"\nfront.loop = 1\n");
    core.Conf("media-recorder", "directory = recordings\nsegment_seconds = 600\n");
    core.Conf("live-view", "port = " + std::to_string(livePort) + "\n" + extra);
}

} // namespace

TEST(LiveView, TheBrowserPlaysAtOnceAndSaysWhatItCannotPlay) {
    const std::string chromium = integtest::FindProgram("chromium");
    if (chromium.empty())
        GTEST_SKIP() << "no chromium installed";
    vdztest::TempDir dir;
    CMediaCore core(dir.path());
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "live-view.so", dir / "plugins" / "live-view.so");
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "status-page.so", dir / "plugins" / "status-page.so");
    // The camera the browser plays sends a tone too.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi "
                           "-i sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -g 25 "
                           "-pix_fmt yuv420p -c:a aac " +
                           (dir / "h264.mp4").string())
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 2 "
                           "-c:v libx265 -x265-params log-level=error:keyint=25 -pix_fmt yuv420p " +
                           (dir / "h265.mp4").string())
                              .c_str()),
              0);
    const int port = vdztest::FreeLoopbackPort(), statusPort = vdztest::FreeLoopbackPort();
    core.Conf("media-source", "cameras = front, back\nfront.url = \"" +
                                  (dir / "h264.mp4").string() +
                                  "\"\nfront.loop = 1\nback.url = \"" +
                                  (dir / "h265.mp4").string() + "\"\nback.loop = 1\n");
    core.Conf("live-view", "port = " + std::to_string(port) + "\n");
    core.Conf("status-page", "port = " + std::to_string(statusPort) + "\n");
    core.Start();
    ASSERT_TRUE(vdztest::WaitUntil(
        [&] {
            const std::string j = Get(port, "/live.json");
            return j.find("\"playable\":true") != std::string::npos &&
                   j.find("\"hvc1.") != std::string::npos;
        },
        60s))
        << Get(port, "/live.json");

    vdztest::TempDir profile;
    const char* shot = std::getenv("VDZ_LIVE_SCREENSHOT");
    const std::string samples =
        RunProgram({"/usr/bin/python3", VDZ_LIVE_BROWSER, chromium, profile.path().string(),
                    "http://127.0.0.1:" + std::to_string(port) + "/", "5", shot ? shot : ""});
    // t, id, currentTime, frames, picture, audio, why
    double firstFrameAt = -1, firstTime = -1, firstAt = 0, lastTime = -1, lastAt = 0;
    long lastFrames = 0, lastAudio = 0;
    std::string backWhy;
    bool backPicture = false;
    std::istringstream lines(samples);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string t, id, time, frames, picture, audio, why;
        std::getline(f, t, '\t');
        std::getline(f, id, '\t');
        std::getline(f, time, '\t');
        std::getline(f, frames, '\t');
        std::getline(f, picture, '\t');
        std::getline(f, audio, '\t');
        std::getline(f, why);
        if (id == kFront && std::atol(frames.c_str()) > 0) {
            if (firstFrameAt < 0) {
                firstFrameAt = std::atof(t.c_str());
                firstTime = std::atof(time.c_str());
                firstAt = firstFrameAt;
            }
            lastTime = std::atof(time.c_str());
            lastAt = std::atof(t.c_str());
            lastFrames = std::atol(frames.c_str());
            lastAudio = std::atol(audio.c_str());
        }
        if (id == "0x00530002") {
            backWhy = why;
            backPicture = picture == "1";
        }
    }
    ASSERT_GE(firstFrameAt, 0) << samples;
    EXPECT_LE(firstFrameAt, 2.0) << samples; // from opening the page
    // It plays on at the camera's pace: time and frames keep coming.
    EXPECT_GE(lastTime - firstTime, 0.7 * (lastAt - firstAt)) << samples;
    EXPECT_GE(lastFrames, long(25 * 0.7 * (lastAt - firstAt))) << samples;
    // Its sound plays with it: the audio track is decoded.
    EXPECT_GT(lastAudio, 0) << samples;
    // Chromium has no H.265 here: the picture, and the reason.
    EXPECT_TRUE(backPicture) << samples;
    EXPECT_NE(backWhy.find("cannot play H.265"), std::string::npos) << samples;
    EXPECT_EQ(core.Stop(), 0);
}

TEST(LiveView, SixteenViewersTwoStalledTheOthersAndTheRecorderMissNothing) {
    vdztest::TempDir dir;
    CMediaCore core(dir.path());
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "live-view.so", dir / "plugins" / "live-view.so");
    // About 1 Mbit/s, a key frame every half second.
    const fs::path clip = dir / "clip.mp4";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 4 "
                           "-vf noise=alls=30:allf=t -c:v libx264 -b:v 1M -maxrate 1M -bufsize 1M "
                           "-g 12 -pix_fmt yuv420p " +
                           clip.string())
                              .c_str()),
              0);
    const int port = vdztest::FreeLoopbackPort();
    WriteConf(core, clip, port, "queue_bytes = 262144\nidle_seconds = 6\n");
    core.Start();
    ASSERT_TRUE(
        vdztest::WaitUntil([&] { return JsonNumber(Get(port, "/live.json"), "gopBytes") > 0; },
                           60s));

    // One viewer reads a little and goes away in the middle of a fragment.
    {
        Reader leaving;
        leaving.fd = Connect(port);
        while (leaving.bytes.size() < 4096) {
            char buf[1024];
            const ssize_t n = recv(leaving.fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            leaving.bytes.append(buf, size_t(n));
        }
        close(leaving.fd);
    }
    EXPECT_TRUE(vdztest::WaitUntil(
        [&] {
            const std::string j = Get(port, "/live.json");
            return JsonNumber(j, "viewers") == 0 && JsonNumber(j, "queuedBytes") == 0;
        },
        10s))
        << Get(port, "/live.json");
    std::vector<Reader> readers(14);
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i)
        stalled.push_back(Connect(port, 4096));
    for (Reader& r : readers)
        r.fd = Connect(port);
    const auto end = std::chrono::steady_clock::now() + 9s;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> fds;
        for (Reader& r : readers)
            fds.push_back({r.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 200);
        for (size_t i = 0; i < readers.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            const ssize_t n = recv(readers[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                readers[i].bytes.append(buf, size_t(n));
                readers[i].Walk();
            }
        }
    }
    const std::string state = Get(port, "/live.json");
    for (size_t i = 0; i < readers.size(); ++i) {
        const Reader& r = readers[i];
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << r.bytes.substr(0, 200);
        EXPECT_EQ(r.inits, 1) << i;
        EXPECT_TRUE(r.firstKey) << i;
        EXPECT_TRUE(r.Gapless()) << i;
        // Nine seconds at 25 frames/s, from the latest key frame on.
        EXPECT_GE(r.sequences.size(), 200u) << i;
        close(r.fd);
    }
    // The stalled ones were set back to a key frame when their queues
    // filled, so what they hold never grows past their bounds.
    EXPECT_GE(JsonNumber(state, "restarts"), 2) << state;
    EXPECT_LE(JsonNumber(state, "queuedBytes"), 2 * 262144) << state;
    EXPECT_GE(JsonNumber(state, "served"), 17) << state;
    // Every viewer gone - the readers closed, the stalled ones timed out
    // (six seconds without a byte moved) - leaves nothing queued.
    EXPECT_TRUE(vdztest::WaitUntil(
        [&] {
            const std::string j = Get(port, "/live.json");
            return JsonNumber(j, "viewers") == 0 && JsonNumber(j, "queuedBytes") == 0;
        },
        20s))
        << Get(port, "/live.json");
    for (int fd : stalled)
        close(fd);
    ASSERT_EQ(core.Stop(), 0);
    // The recorder kept every pass of the clip whole: 100 frames each.
    const std::vector<ox::media::SegmentDoc> segments = core.Catalogue("front");
    ASSERT_GE(segments.size(), 3u);
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        EXPECT_EQ(segments[i].frames, 100u) << i;
}

TEST(LiveView, ARecordedRangeIsOneMp4ThatRangeRequestsRead) {
    vdztest::TempDir dir;
    CMediaCore core(dir.path());
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "live-view.so", dir / "plugins" / "live-view.so");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_TRUE(MakeClip(clip, {"-c:v", "libx264", "-g", "25", "-bf", "0"}, 4));
    const int port = vdztest::FreeLoopbackPort();
    WriteConf(core, clip, port, "");
    core.Conf("media-recorder", "directory = recordings\nsegment_seconds = 1\n");
    core.Start();
    ASSERT_TRUE(vdztest::WaitUntil([&] { return core.Catalogue("front").size() >= 4; }, 60s))
        << core.Output();
    const std::vector<ox::media::SegmentDoc> segs = core.Catalogue("front");
    // From the middle of the second segment to 0.3 s into the fourth.
    const int64_t from = segs[1].startUs + 500000, to = segs[3].startUs + 300000;
    const std::string target = "/cameras/" + std::string(kFront) +
                               "/recording.mp4?from=" + ox::media::IsoTime(from) +
                               "&to=" + ox::media::IsoTime(to);
    const std::string whole = Get(port, target + "&download=1");
    ASSERT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 300);
    EXPECT_NE(whole.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);
    EXPECT_NE(whole.find("Content-Disposition: attachment; filename=\"0x00530001-"),
              std::string::npos);
    const std::string body = whole.substr(whole.find("\r\n\r\n") + 4);
    vdztest::WriteFile(dir / "range.mp4", body);
    const Probe probe = ProbeFile(dir / "range.mp4");
    ASSERT_TRUE(probe.ok);
    ASSERT_FALSE(probe.packets.empty());
    EXPECT_TRUE(probe.packets.front().key);
    // The second segment from its key frame (its first packet), all of the
    // third, and the fourth's packets of its first 0.3 s.
    EXPECT_EQ(probe.packets.size(), segs[1].frames + segs[2].frames + 8) << body.size();
    EXPECT_NEAR(probe.End() - probe.Start(),
                double(segs[3].startUs + 320000 - segs[1].startUs) / 1e6, 0.05);

    // A part of it, as a browser seeking asks; and past its end.
    const std::string part = Get(port, target, "Range: bytes=100-199\r\n");
    ASSERT_EQ(part.rfind("HTTP/1.1 206", 0), 0u) << part.substr(0, 300);
    EXPECT_NE(part.find("Content-Range: bytes 100-199/" + std::to_string(body.size())),
              std::string::npos);
    EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), body.substr(100, 100));
    const std::string past =
        Get(port, target, "Range: bytes=" + std::to_string(body.size()) + "-\r\n");
    EXPECT_EQ(past.rfind("HTTP/1.1 416", 0), 0u) << past.substr(0, 300);
    // Links name a time, not an index: a range nothing was recorded in.
    const std::string none = Get(port, "/cameras/" + std::string(kFront) +
                                           "/recording.mp4?from=2001-01-01T00:00:00.000Z&to="
                                           "2001-01-01T00:01:00.000Z");
    EXPECT_EQ(none.rfind("HTTP/1.1 404", 0), 0u) << none.substr(0, 300);
    EXPECT_EQ(Get(port, "/cameras/" + std::string(kFront) + "/recording.mp4?from=x")
                  .rfind("HTTP/1.1 400", 0),
              0u);
    ASSERT_EQ(core.Stop(), 0);
}

TEST(LiveView, EveryRouteAnswersAsTheOpenApiDocumentSays) {
    if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-jsonschema is not installed";
    vdztest::TempDir dir;
    CMediaCore core(dir.path());
    Recorded r;
    ASSERT_TRUE(RecordWithAnEvent(core, dir, r));
    const int port = r.port;
    int status = -1;
    const std::string out = RunProgram({"/usr/bin/python3", VDZ_API_CHECK, std::to_string(port),
                                        kFront, ox::media::IsoTime(r.segments[1].startUs),
                                        ox::media::IsoTime(r.segments[4].endUs), r.snapshot},
                                       &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("all answers match the document"), std::string::npos) << out;
    EXPECT_EQ(core.Stop(), 0);
}

TEST(LiveView, ThePlayerPlaysFromTheTimeLineAndAnEventLessItsPreRoll) {
    const std::string chromium = integtest::FindProgram("chromium");
    if (chromium.empty())
        GTEST_SKIP() << "no chromium installed";
    vdztest::TempDir dir;
    CMediaCore core(dir.path());
    Recorded r;
    ASSERT_TRUE(RecordWithAnEvent(core, dir, r));
    const int port = r.port;
    // The window is the recording, so a pixel of the time line is a few ms.
    const int64_t from = r.segments.front().startUs, to = r.segments.back().endUs;
    const int64_t atUs = r.segments[1].startUs + 500000; // the middle of the second segment
    vdztest::TempDir profile;
    const char* shot = std::getenv("VDZ_PLAYER_SCREENSHOT");
    const std::string samples = RunProgram(
        {"/usr/bin/python3", VDZ_PLAYER_BROWSER, chromium, profile.path().string(),
         "http://127.0.0.1:" + std::to_string(port) + "/cameras/" + kFront +
             "/player?from=" + ox::media::IsoTime(from) + "&to=" + ox::media::IsoTime(to),
         std::to_string(atUs / 1000), ox::media::IsoTime(r.eventUs), "3", shot ? shot : ""});
    // Per click: the wall time first played, and how far it got.
    struct Played {
        double firstWall = -1, lastWall = -1, firstAt = 0, lastAt = 0;
        long frames = 0, spans = 0;
    };
    std::map<std::string, Played> played;
    std::istringstream lines(samples);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string click, at, wall;
        double time = 0;
        long frames = 0, spans = 0;
        f >> click >> at >> wall >> time >> frames >> spans;
        if (wall == "NaN" || !f || frames <= 0)
            continue;
        Played& p = played[click];
        if (p.firstWall < 0) {
            p.firstWall = std::atof(wall.c_str());
            p.firstAt = std::atof(at.c_str());
        }
        p.lastWall = std::atof(wall.c_str());
        p.lastAt = std::atof(at.c_str());
        p.frames = frames;
        p.spans = spans;
    }
    ASSERT_EQ(played.count("line"), 1u) << samples;
    ASSERT_EQ(played.count("event"), 1u) << samples;
    const Played& line = played["line"];
    const Played& event = played["event"];
    // Plays from the moment clicked, not from its key frame half a second
    // before (it cannot have played further than the time since the
    // click), soon, and on at the recording's pace.
    auto startsAt = [](const Played& p, int64_t us) {
        const double ms = double(us) / 1000;
        EXPECT_GE(p.firstWall, ms - 100);
        EXPECT_LE(p.firstWall, ms + 1000 * p.firstAt + 100);
        EXPECT_LE(p.firstAt, 2.0);
        EXPECT_GE(p.lastWall - p.firstWall, 0.6 * 1000 * (p.lastAt - p.firstAt));
    };
    startsAt(line, atUs);
    EXPECT_EQ(line.spans, 1) << samples; // one unbroken recording
    // The event's mark: from its start less the two seconds of pre-roll.
    startsAt(event, r.eventUs - 2000000);
    if (HasFailure())
        ADD_FAILURE() << samples;
    // The range the page plays starts at the key frame at or before the
    // moment, and says so: the page's wall time is built on it.
    const std::string head = Get(port, "/cameras/" + std::string(kFront) +
                                           "/recording.mp4?from=" + ox::media::IsoTime(atUs) +
                                           "&to=" + ox::media::IsoTime(atUs + 60000000));
    EXPECT_NE(head.find("X-Recording-Start: " + ox::media::IsoTime(r.segments[1].startUs)),
              std::string::npos)
        << head.substr(0, 400);
    EXPECT_EQ(core.Stop(), 0);
}

// The pin route on its own: what the bus is sent carries the path's
// camera whatever the body says, and the answer is the recorder's reply,
// or why there is none.
TEST(LiveView, APinRequestIsAnsweredWithTheRecordersReplyOrWhyNot) {
    const struct {
        const char* name;
        int answer; // -1: the request cannot be sent; 0: no reply; 1: a reply
        const char* body;
        const char* status;
        const char* says;
    } cases[] = {
        {"the reply as it is", 1, R"({"action":"pin","camera":"yard","file":"x.mp4"})", "200",
         R"({"ok":true,"pins":2})"},
        {"not sent", -1, R"({"action":"pin"})", "503", "could not be sent"},
        {"no reply in time", 0, R"({"action":"pin"})", "504", "did not answer"},
        {"not an object", 1, R"(["pin"])", "400", "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ox::live::HubLimits limits;
        ox::live::CLiveHub hub(limits, ox::live::SuspendConnection, ox::live::ResumeConnection);
        ox::live::CRangeCache ranges(ox::live::RangeLimits(), ox::live::SuspendConnection,
                                     ox::live::ResumeConnection);
        ox::media::SegmentDoc doc;
        doc.camera = 0x00530001;
        doc.name = "front";
        doc.dir = "/nowhere/front";
        doc.file = "front-20261218T201500.000Z.mp4";
        ranges.OnSegment(ox::media::ToJson(doc));
        ox::live::CLiveServer server(hub, &ranges);
        std::mutex sentMutex; // the server's thread sends, this one reads
        std::vector<std::string> sent;
        std::thread replier;
        ox::live::LiveServerOptions o;
        o.port = 0;
        o.sendPin = [&](uint32_t key, const std::string& request) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(request);
            if (c.answer == 1) // from another thread, as the dispatcher's
                replier = std::thread([&, key] { server.OnPinReply(key, c.says); });
            return c.answer >= 0;
        };
        std::string error;
        ASSERT_TRUE(server.Start(o, error)) << error;
        const std::string answer =
            Get(server.Port(), std::string("/") + "cameras/" + kFront + "/pins", "", c.body);
        if (replier.joinable())
            replier.join();
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
        EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
        std::lock_guard<std::mutex> lock(sentMutex);
        if (std::string(c.status) != "400") {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_NE(sent[0].find(R"("camera":"front")"), std::string::npos) << sent[0];
            EXPECT_EQ(sent[0].find("yard"), std::string::npos) << sent[0];
        } else {
            EXPECT_TRUE(sent.empty());
        }
        // Pins are only posted: a GET is told which method the route takes.
        const std::string got =
            Get(server.Port(), std::string("/") + "cameras/" + kFront + "/pins");
        EXPECT_EQ(got.rfind("HTTP/1.1 405", 0), 0u) << got;
        EXPECT_NE(got.find("Allow: POST\r\n"), std::string::npos) << got;
        server.Stop();
    }
}

TEST(LiveView, WithALoginNoRouteTheDocumentNamesAnswersWithoutIt) {
    ox::live::HubLimits limits;
    ox::live::CLiveHub hub(limits, ox::live::SuspendConnection, ox::live::ResumeConnection);
    ox::live::CRangeCache ranges(ox::live::RangeLimits(), ox::live::SuspendConnection,
                                 ox::live::ResumeConnection);
    ox::live::CLiveServer server(hub, &ranges);
    ox::live::LiveServerOptions o;
    o.port = 0;
    o.user = "op";
    o.password = "secret";
    std::string error;
    ASSERT_TRUE(server.Start(o, error)) << error;
    cJSON* doc = cJSON_Parse(ox::live::OpenApiJson().c_str());
    const cJSON* paths = cJSON_GetObjectItemCaseSensitive(doc, "paths");
    ASSERT_TRUE(cJSON_IsObject(paths));
    size_t routes = 0;
    for (const cJSON* p = paths->child; p; p = p->next, ++routes) {
        std::string path = p->string;
        for (auto [from, to] : {std::pair<std::string, std::string>{"{camera}", kFront},
                                {"{snapshot}", "front-x.jpg"}})
            if (const size_t at = path.find(from); at != std::string::npos)
                path.replace(at, from.size(), to);
        path += "?from=2026-12-18T20:15:00.000Z&to=2026-12-18T20:16:00.000Z";
        for (const char* header : {"", "Authorization: Basic b3A6d3Jvbmc=\r\n"}) {
            const std::string answer = Get(server.Port(), path, header);
            EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << path << " " << header;
            EXPECT_NE(answer.find("WWW-Authenticate: Basic"), std::string::npos) << path;
        }
        // Signed in, the route answers as it can here (nothing recorded).
        const std::string in = Get(server.Port(), path, "Authorization: Basic b3A6c2VjcmV0\r\n");
        EXPECT_EQ(in.rfind("HTTP/1.1 401", 0), std::string::npos) << path;
        EXPECT_EQ(in.rfind("HTTP/1.1 ", 0), 0u) << path;
    }
    cJSON_Delete(doc);
    EXPECT_GE(routes, 8u);
    server.Stop();
}

// A camera with AAC: its live stream and a recorded range each carry the
// audio beside the video, the codecs the browser is told name both, and a
// camera without audio keeps the one track.
TEST(LiveView, TheCamerasAudioIsATrackOfTheLiveStreamAndOfARange) {
    vdztest::TempDir dir;
    CMediaCore core(dir.path());
    fs::copy_file(fs::path(VDZ_MEDIA_DIR) / "live-view.so", dir / "plugins" / "live-view.so");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_TRUE(MakeClip(clip, {"-c:v", "libx264", "-g", "25", "-bf", "0"}, 4,
                         {"-c:a", "aac", "-b:a", "64k"}));
    const int port = vdztest::FreeLoopbackPort();
    WriteConf(core, clip, port, "");
    core.Conf("media-recorder", "directory = recordings\nsegment_seconds = 1\n");
    core.Start();
    ASSERT_TRUE(
        vdztest::WaitUntil([&] { return JsonNumber(Get(port, "/live.json"), "gopBytes") > 0; },
                           60s));
    EXPECT_NE(Get(port, "/live.json").find(",mp4a.40.2\""), std::string::npos)
        << Get(port, "/live.json");

    // Three seconds of the live stream, as a browser's MediaSource gets it.
    Reader live;
    live.fd = Connect(port);
    timeval tv{1, 0};
    setsockopt(live.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto end = std::chrono::steady_clock::now() + 3s;
    char buf[16384];
    for (ssize_t n;
         std::chrono::steady_clock::now() < end && (n = recv(live.fd, buf, sizeof buf, 0)) > 0;)
        live.bytes.append(buf, size_t(n));
    close(live.fd);
    live.Walk();
    EXPECT_EQ(live.inits, 1);
    EXPECT_TRUE(live.firstKey);
    EXPECT_TRUE(live.Gapless());
    ASSERT_NE(live.body, std::string::npos);
    vdztest::WriteFile(dir / "live.mp4", live.bytes.substr(live.body, live.parsed - live.body));
    const Probe liveVideo = ProbeFile(dir / "live.mp4", "v:0");
    const Probe liveAudio = ProbeFile(dir / "live.mp4", "a:0");
    ASSERT_TRUE(liveAudio.ok) << "no audio track in the live stream";
    EXPECT_EQ(liveAudio.codec, "aac");
    EXPECT_EQ(liveAudio.sampleRate, 48000);
    // 48 kHz in packets of 1024 samples, along with the pictures.
    const double seconds = liveVideo.End() - liveVideo.Start();
    EXPECT_GT(seconds, 2.0);
    EXPECT_NEAR(double(liveAudio.packets.size()), seconds * 48000 / 1024, 48000 / 1024 * 0.5);
    EXPECT_NEAR(liveAudio.Start(), liveVideo.Start(), 0.1);

    ASSERT_TRUE(vdztest::WaitUntil([&] { return core.Catalogue("front").size() >= 3; }, 60s));
    const std::vector<ox::media::SegmentDoc> segs = core.Catalogue("front");
    const int64_t from = segs[0].startUs + 500000, to = segs[2].startUs + 300000;
    const std::string whole = Get(port, "/cameras/" + std::string(kFront) +
                                            "/recording.mp4?from=" + ox::media::IsoTime(from) +
                                            "&to=" + ox::media::IsoTime(to));
    ASSERT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 300);
    vdztest::WriteFile(dir / "range.mp4", whole.substr(whole.find("\r\n\r\n") + 4));
    const Probe rangeVideo = ProbeFile(dir / "range.mp4", "v:0");
    const Probe rangeAudio = ProbeFile(dir / "range.mp4", "a:0");
    ASSERT_TRUE(rangeAudio.ok) << "no audio track in the range";
    EXPECT_EQ(rangeAudio.codec, "aac");
    EXPECT_EQ(rangeVideo.packets.size(), segs[0].frames + segs[1].frames + 8);
    EXPECT_NEAR(rangeAudio.Start(), rangeVideo.Start(), 0.05);
    EXPECT_NEAR(rangeAudio.End(), rangeVideo.End(), 0.1);
    ASSERT_EQ(core.Stop(), 0);
}
