// The time line is read off the HTTP thread: while a large catalogue's
// read is held, a live viewer of the same server keeps getting fragments,
// the asks waiting are bounded (one more is refused at once), and every
// one of them is answered once the read goes on, or when the server stops.
#include "httpask.h"
#include "livetestdata.h"
#include "server.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ox::live;
using livetest::Answer;
using livetest::Arrived;
using livetest::Request;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCamera = 0x00530001;
constexpr int64_t kT0 = 1797670000000000;
constexpr int64_t kSegmentUs = 10000000;
// About 9 MB of catalogue: 40000 ten-second segments, a gap of an hour
// after the first 30000.
constexpr int kSegments = 40000, kBeforeGap = 30000;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class TimelineOffTheHttpThread : public ::testing::Test {
protected:
    TimelineOffTheHttpThread()
        : m_Hub(HubLimits(), SuspendConnection, ResumeConnection),
          m_Ranges(Limits(m_Dir), SuspendConnection, ResumeConnection), m_Server(m_Hub, &m_Ranges) {
        const fs::path front = m_Dir / "recordings" / "front";
        fs::create_directories(front);
        std::ofstream out(front / "catalogue.jsonl");
        for (int i = 0; i < kSegments; ++i) {
            ox::media::SegmentDoc d;
            d.camera = kCamera;
            d.name = "front";
            d.startUs = Start(i);
            d.endUs = d.startUs + kSegmentUs;
            d.frames = 250;
            d.bytes = 5000000;
            d.file = "front-" + ox::media::FileStamp(d.startUs) + ".mp4";
            out << ToJson(d) << "\n";
        }
        out.close();
        m_Ranges.OnCamera("{\"camera\":" + std::to_string(kCamera) + ",\"name\":\"front\"}");
        const std::vector<uint8_t> params = ox::media::EncodeParams(livetest::Params());
        m_Hub.OnParams(kCamera, params.data(), uint32_t(params.size()));
        // The dispatcher: a packet every 10 ms, a key frame every 25.
        m_Feeder = std::thread([this] {
            for (uint32_t i = 0; !m_bStop; ++i) {
                const bool key = i % 25 == 0;
                const std::vector<uint8_t> p = livetest::Packet(key, 2000);
                m_Hub.OnPacket(kCamera, livetest::Detail(key, 3600 * int64_t(i), i), p.data(),
                               uint32_t(p.size()));
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~TimelineOffTheHttpThread() override {
        m_Held.Release();
        m_Server.Stop();
        m_bStop = true;
        m_Feeder.join();
    }
    static RangeLimits Limits(const vdztest::TempDir& dir) {
        RangeLimits l;
        l.recordings = (dir / "recordings").string();
        return l;
    }
    static int64_t Start(int i) {
        return kT0 + int64_t(i) * kSegmentUs + (i >= kBeforeGap ? int64_t(3600) * 1000000 : 0);
    }
    void StartServer() {
        LiveServerOptions o;
        o.port = 0;
        o.timelineHook = [this] { m_Held.Hook(); };
        std::string error;
        ASSERT_TRUE(m_Server.Start(o, error)) << error;
    }
    std::string Spans() const {
        return "/cameras/0x00530001/recordings.json?from=" + ox::media::IsoTime(kT0) +
               "&to=" + ox::media::IsoTime(Start(kSegments));
    }

    vdztest::TempDir m_Dir;
    vdztest::Gate m_Held; // holds the catalogue's read
    CLiveHub m_Hub;
    CRangeCache m_Ranges;
    CLiveServer m_Server;
    std::atomic<bool> m_bStop{false};
    std::thread m_Feeder;
};

} // namespace

TEST_F(TimelineOffTheHttpThread, ALiveViewerKeepsGettingFragmentsWhileTheReadIsHeld) {
    StartServer();
    const int port = m_Server.Port();
    const int viewer = Request(port, "/cameras/0x00530001/live.mp4");
    std::string live;
    ASSERT_TRUE(vdztest::WaitUntil([&] { return Arrived(viewer, live), Count(live, "moof") > 0; }));

    const int first = Request(port, Spans());
    ASSERT_TRUE(m_Held.WaitEntered(1));
    // Held: the viewer's fragments keep coming, the time line says nothing.
    const size_t before = Count(live, "moof");
    EXPECT_TRUE(vdztest::WaitUntil([&] {
        return Arrived(viewer, live), Count(live, "moof") >= before + 50;
    })) << Count(live, "moof") - before
        << " fragments while the read was held";
    std::string early;
    EXPECT_FALSE(Arrived(first, early)) << early;

    // Seven more asks wait beside the one being read; the next is refused.
    std::vector<int> waiting;
    for (size_t i = 0; i < CTimelineReader::kMaxWaiting; ++i)
        waiting.push_back(Request(port, i % 2 ? Spans() : "/cameras/0x00530001/events.json"));
    std::vector<std::string> got(waiting.size());
    size_t refused = waiting.size();
    ASSERT_TRUE(vdztest::WaitUntil([&] {
        for (size_t i = 0; i < waiting.size(); ++i)
            if (Arrived(waiting[i], got[i]))
                refused = i;
        return refused < waiting.size();
    }));
    EXPECT_EQ(got[refused].rfind("HTTP/1.1 503", 0), 0u) << got[refused];
    EXPECT_NE(got[refused].find("Retry-After: 1"), std::string::npos);
    close(waiting[refused]);
    waiting.erase(waiting.begin() + ptrdiff_t(refused));

    m_Held.Release();
    const std::string answer = Answer(first);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
    // The whole catalogue: two spans either side of the gap.
    EXPECT_EQ(Count(answer, "\"start\":"), 2u) << answer;
    EXPECT_NE(answer.find("\"segments\":" + std::to_string(kBeforeGap) + "}"), std::string::npos);
    EXPECT_NE(answer.find("\"segments\":" + std::to_string(kSegments - kBeforeGap) + "}"),
              std::string::npos);
    for (int fd : waiting) {
        const std::string a = Answer(fd);
        EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a.substr(0, 300);
        EXPECT_NE(a.find("\"camera\":\"0x00530001\""), std::string::npos) << a;
    }
    close(viewer);
}

TEST_F(TimelineOffTheHttpThread, StoppingAnswersTheAsksWaiting) {
    StartServer();
    const int port = m_Server.Port();
    const int reading = Request(port, Spans());
    ASSERT_TRUE(m_Held.WaitEntered(1));
    const int queued = Request(port, Spans());
    // The library must not be stopped with a connection suspended: the one
    // waiting is answered as Stop begins, the one being read when it ends.
    std::thread stop([&] { m_Server.Stop(); });
    const std::string a = Answer(queued);
    EXPECT_EQ(a.rfind("HTTP/1.1 503", 0), 0u) << a.substr(0, 300);
    EXPECT_NE(a.find("stopping"), std::string::npos);
    m_Held.Release();
    stop.join();
    close(reading);
}
