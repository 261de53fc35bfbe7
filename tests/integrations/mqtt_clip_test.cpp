// Clips on demand over MQTT, in the real executable against a real broker:
// a JSON request naming a camera by its configured name and a time range
// goes through the bridge to the live view, whose reply names the URL of
// the clip; the live view then serves that URL as an MP4 attachment. A
// request for a camera nobody knows is answered with the reason.
#include "integtest.h"
#include "mqttpeer.h"

#include <cjson/cJSON.h>
#include <fstream>
#include <gtest/gtest.h>

using namespace vdztest;
using namespace integtest;
using namespace std::chrono_literals;

namespace {

std::string Text(const cJSON* j, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// The catalogue's segment starts and ends as written ("start", "end").
std::vector<std::pair<std::string, std::string>> Segments(const fs::path& catalogue) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(catalogue);
    for (std::string line; std::getline(in, line);) {
        cJSON* j = cJSON_Parse(line.c_str());
        if (j)
            out.emplace_back(Text(j, "start"), Text(j, "end"));
        cJSON_Delete(j);
    }
    return out;
}

TEST(MqttClips, ARequestByNameIsAnsweredWithAUrlTheLiveViewServes) {
    if (FindProgram("mosquitto").empty())
        GTEST_SKIP() << "no mosquitto broker installed";
    if (FindProgram("ffmpeg").empty())
        GTEST_SKIP() << "no ffmpeg for the camera's clip";
    TempDir dir;
    const int brokerPort = FreeLoopbackPort(), livePort = FreeLoopbackPort();
    CBroker broker(dir.path(), brokerPort);
    broker.Start();
    const fs::path exe = InstallCore(dir.path());
    for (const char* p : {"mqtt-bridge", "media-source", "media-recorder", "live-view"})
        InstallPlugin(p, dir.path());
    fs::copy_file(fs::path(VDZ_SAMPLES_DIR) / "console.so", dir / "plugins" / "console.so");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 2 "
                           "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p " +
                           clip.string())
                              .c_str()),
              0);
    WriteFile(dir / "media-source.conf",
              "cameras = yard\nyard.url = " + clip.string() + "\nyard.loop = 1\n");
    WriteFile(dir / "media-recorder.conf", "directory = recordings\nsegment_seconds = 1\n");
    WriteFile(dir / "live-view.conf", "port = " + std::to_string(livePort) + "\n");
    const std::string root = "site/clips";
    WriteFile(dir / "mqtt-bridge.conf", "host = 127.0.0.1\nport = " + std::to_string(brokerPort) +
                                            "\ndevice = " + root + "\nbackoff_min_ms = 100\n");
    auto core = StartCore(exe, true);
    CSubscriber sub(brokerPort);
    ASSERT_TRUE(sub.WaitFor(root + "/status", "online")) << core->Stdout();
    const fs::path catalogue = dir / "recordings" / "yard" / "catalogue.jsonl";
    ASSERT_TRUE(WaitUntil([&] { return Segments(catalogue).size() >= 3; }, 60s)) << core->Stdout();
    const auto segs = Segments(catalogue);

    // The second segment, asked for by the camera's name.
    const std::string topic = root + "/request/8/0x00500000/";
    sub.Publish(topic + "c1", "{\"camera\":\"yard\",\"from\":\"" + segs[1].first + "\",\"to\":\"" +
                                  segs[1].second + "\"}");
    sub.Publish(topic + "c2",
                R"({"camera":"gate","from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00Z"})");
    ASSERT_TRUE(WaitUntil([&] { return sub.Last(root + "/reply/c2") != "<none>"; }, 30s))
        << core->Stdout();
    EXPECT_EQ(sub.Last(root + "/reply/c2"), R"({"ok":false,"error":"no camera named gate"})");
    ASSERT_TRUE(WaitUntil([&] { return sub.Last(root + "/reply/c1") != "<none>"; }, 30s));
    const std::string reply = sub.Last(root + "/reply/c1");
    cJSON* j = cJSON_Parse(reply.c_str());
    ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "ok"))) << reply;
    EXPECT_EQ(Text(j, "name"), "yard");
    const std::string url = Text(j, "url"), camera = Text(j, "camera");
    cJSON_Delete(j);
    const std::string base = "http://127.0.0.1:" + std::to_string(livePort);
    ASSERT_EQ(url.rfind(base + "/cameras/" + camera + "/recording.mp4?from=", 0), 0u) << reply;
    EXPECT_NE(url.find("&download=1"), std::string::npos) << url;

    const std::string answer = HttpGet(livePort, url.substr(base.size()));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Content-Disposition: attachment; filename=\"" + camera + "-"),
              std::string::npos)
        << answer.substr(0, 300);
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    WriteFile(dir / "clip-out.mp4", body);
    // One segment of 25 frames, its key frame first (and the next one's key
    // frame, which the catalogue's milliseconds may place before "to").
    const std::string probe = dir.path() / "probe.txt";
    ASSERT_EQ(std::system(
                  ("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" +
                   (dir / "clip-out.mp4").string() + "' > '" + probe + "'")
                      .c_str()),
              0);
    const std::string flags = ReadFile(probe);
    EXPECT_EQ(flags.substr(0, 1), "K") << flags;
    const auto packets = std::count(flags.begin(), flags.end(), '\n');
    EXPECT_TRUE(packets == 25 || packets == 26) << flags;

    // The name serves in a route as the ID does.
    const std::string spans =
        HttpGet(livePort,
                "/cameras/yard/recordings.json?from=" + segs[0].first + "&to=" + segs[2].second);
    EXPECT_EQ(spans.rfind("HTTP/1.1 200", 0), 0u) << spans.substr(0, 300);
    EXPECT_NE(spans.find("\"camera\":\"" + camera + "\""), std::string::npos) << spans;
    core->CloseStdin();
    EXPECT_EQ(core->Wait(60s), 0) << core->Stderr();
    broker.Stop();
}

} // namespace
