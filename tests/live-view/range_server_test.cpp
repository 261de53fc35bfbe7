// A recorded range is sent while it is written: with its write held just
// after the plan, the answer's status, length and first bytes arrive, a
// range request of those bytes is answered whole, and one of the last
// bytes waits; let go, every answer is the file built in one go. A
// recording changed between the plan and the write cuts the answer short
// and is not kept; stopping the cache cuts an answer that waits. The cache
// keeps no more files than its bound.
#include "httpask.h"
#include "livetestsegments.h"
#include "rangebuilder.h"
#include "server.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace ox::live;
using namespace livetest;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT0 = 1797670000000000;
constexpr int kFrames = 100;     // a segment's, 4 s
constexpr size_t kBytes = 20000; // a packet's payload: 6 MB in all
constexpr int64_t kSegmentUs = kFrames * kFrameUs;

struct Parsed {
    unsigned status = 0;
    std::string head, body;
    uint64_t length = 0; // Content-Length
};

Parsed Parse(const std::string& answer) {
    Parsed p;
    const size_t end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return p;
    p.status = unsigned(std::stoul(answer.substr(9, 3)));
    p.head = answer.substr(0, end);
    p.body = answer.substr(end + 4);
    const size_t at = p.head.find("Content-Length: ");
    if (at != std::string::npos)
        p.length = std::stoull(p.head.substr(at + 16));
    return p;
}

class RangeWhileWritten : public ::testing::Test {
protected:
    RangeWhileWritten()
        : m_Hub(HubLimits(), SuspendConnection, ResumeConnection),
          m_Ranges(Limits(m_Dir), SuspendConnection, ResumeConnection), m_Server(m_Hub, &m_Ranges) {
        fs::create_directories(Front());
        std::ofstream out(Front() / "catalogue.jsonl");
        for (int k = 0; k < 3; ++k) {
            m_Catalogue.push_back(Segment(Front(), k, kT0 + k * kSegmentUs, kFrames, 320, kBytes));
            out << ToJson(m_Catalogue.back()) << "\n";
        }
        out.close();
        m_Ranges.OnCamera("{\"camera\":" + std::to_string(0x00530001) + ",\"name\":\"front\"}");
        m_Ranges.SetWriteHook([this](uint64_t) { m_Held.Hook(); });
        std::string error;
        EXPECT_TRUE(m_Ranges.Start(error)) << error;
        LiveServerOptions o;
        o.port = 0;
        EXPECT_TRUE(m_Server.Start(o, error)) << error;
    }
    ~RangeWhileWritten() override {
        m_Held.Release();
        m_Ranges.Stop();
        m_Server.Stop();
    }
    static RangeLimits Limits(const vdztest::TempDir& dir) {
        RangeLimits l;
        l.directory = (dir / "cache").string();
        l.recordings = (dir / "recordings").string();
        return l;
    }
    fs::path Front() const { return m_Dir / "recordings" / "front"; }
    // From the second second of the first segment to the middle of the last.
    static int64_t From() { return kT0 + 25 * kFrameUs; }
    static int64_t To() { return kT0 + 2 * kSegmentUs + 50 * kFrameUs; }
    static std::string Url() {
        return "/cameras/0x00530001/recording.mp4?from=" + ox::media::IsoTime(From()) +
               "&to=" + ox::media::IsoTime(To());
    }
    // The range as built in one go, beside the cache.
    std::string Built() {
        RangeOutcome out;
        const fs::path file = m_Dir / "built.mp4";
        fs::remove(file);
        EXPECT_TRUE(BuildRange(m_Catalogue, From(), To(), file.string(), out)) << out.error;
        return vdztest::ReadFile(file);
    }
    // The first answer's header and body bytes while the write is held.
    Parsed WaitForHead(int fd, std::string& got) {
        EXPECT_TRUE(m_Held.WaitEntered(1));
        Parsed p;
        EXPECT_TRUE(vdztest::WaitUntil([&] {
            Arrived(fd, got);
            p = Parse(got);
            return !p.body.empty();
        })) << got.substr(0, 300);
        return p;
    }

    vdztest::TempDir m_Dir;
    vdztest::Gate m_Held; // holds the write once planned
    std::vector<ox::media::SegmentDoc> m_Catalogue;
    CLiveHub m_Hub;
    CRangeCache m_Ranges;
    CLiveServer m_Server;
};

} // namespace

TEST_F(RangeWhileWritten, ItsFirstBytesGoOutBeforeItIsWrittenAndAllOfItIsTheFileBuiltInOneGo) {
    const int port = m_Server.Port();
    const int whole = Request(port, Url());
    std::string got;
    const Parsed early = WaitForHead(whole, got);
    const std::string built = Built();
    ASSERT_GT(built.size(), 4000000u);
    EXPECT_EQ(early.status, 200u) << early.head;
    EXPECT_EQ(early.length, built.size()); // the size is known before the file is
    EXPECT_NE(early.head.find("Accept-Ranges: bytes"), std::string::npos);
    EXPECT_NE(early.head.find("X-Recording-Start: " + ox::media::IsoTime(kT0 + 20 * kFrameUs)),
              std::string::npos)
        << early.head;
    EXPECT_LT(early.body.size(), built.size() / 2);
    EXPECT_EQ(built.compare(0, early.body.size(), early.body), 0);

    // Still held: the head is there for a range request of it at once; the
    // end is not written yet, so its request waits.
    const Parsed first = Parse(Answer(Request(port, Url(), "Range: bytes=0-99\r\n")));
    EXPECT_EQ(first.status, 206u) << first.head;
    EXPECT_NE(first.head.find("Content-Range: bytes 0-99/" + std::to_string(built.size())),
              std::string::npos);
    EXPECT_TRUE(first.body == built.substr(0, 100));
    const int tail =
        Request(port, Url(), "Range: bytes=" + std::to_string(built.size() - 100) + "-\r\n");

    m_Held.Release();
    const Parsed all = Parse(got + Answer(whole));
    EXPECT_EQ(all.body.size(), built.size());
    EXPECT_TRUE(all.body == built);
    const Parsed last = Parse(Answer(tail));
    EXPECT_EQ(last.status, 206u) << last.head;
    EXPECT_TRUE(last.body == built.substr(built.size() - 100));
    // Written, it is sent from the file: the same bytes.
    const Parsed again = Parse(Answer(Request(port, Url())));
    EXPECT_EQ(again.status, 200u);
    EXPECT_TRUE(again.body == built);
}

TEST_F(RangeWhileWritten, ARecordingChangedBeforeItIsWrittenCutsTheAnswerAndIsNotKept) {
    const int port = m_Server.Port();
    const int fd = Request(port, Url());
    std::string got;
    const Parsed early = WaitForHead(fd, got);
    // The last segment rewritten shorter between the plan and the write.
    fs::remove(Front() / "seg2.mp4");
    Segment(Front(), 2, kT0 + 2 * kSegmentUs, kFrames / 4, 320, kBytes);
    m_Held.Release();
    const Parsed cut = Parse(got + Answer(fd));
    EXPECT_EQ(cut.status, 200u);
    EXPECT_LT(cut.body.size(), early.length); // short of what it said: the client knows
    const Parsed after = Parse(Answer(Request(port, Url())));
    EXPECT_EQ(after.status, 500u) << after.head;
    EXPECT_TRUE(after.body == "the recording changed while its range was written\n")
        << after.body.size() << " bytes";
    for (const auto& f : fs::directory_iterator(m_Dir / "cache"))
        ADD_FAILURE() << "left behind: " << f.path();
}

TEST_F(RangeWhileWritten, StoppingCutsAnAnswerThatWaitsForItsBytes) {
    const int port = m_Server.Port();
    const int fd = Request(port, Url());
    std::string got;
    const Parsed early = WaitForHead(fd, got);
    std::thread stop([&] { m_Ranges.Stop(); });
    // Once the cache says it is stopping, the write is let go: it stops.
    // (The head's bytes are there to be asked for until then.)
    EXPECT_TRUE(vdztest::WaitUntil([&] {
        return Parse(Answer(Request(port, Url(), "Range: bytes=0-99\r\n"))).status == 503;
    }));
    m_Held.Release();
    stop.join();
    const Parsed cut = Parse(got + Answer(fd));
    EXPECT_LT(cut.body.size(), early.length);
}

TEST(RangeCacheFiles, NoMoreThanTheBoundAreKeptAndAnEvictedRangeIsBuiltAgain) {
    vdztest::TempDir dir;
    const fs::path front = dir / "recordings" / "front";
    fs::create_directories(front);
    {
        std::ofstream out(front / "catalogue.jsonl");
        out << ToJson(Segment(front, 0, kT0, kFrames, 320, 2000)) << "\n";
    }
    RangeLimits limits;
    limits.directory = (dir / "cache").string();
    limits.recordings = (dir / "recordings").string();
    limits.maxFiles = 2;
    CRangeCache cache(
        limits, [](void*) {}, [](void*) {});
    std::string error;
    ASSERT_TRUE(cache.Start(error)) << error;
    cache.OnCamera("{\"camera\":" + std::to_string(0x00530001) + ",\"name\":\"front\"}");
    int asker = 0; // stands for a connection
    const auto state = [&](int k) {
        return cache.Get(0x00530001, kT0 + k * kFrameUs, kT0 + kSegmentUs, &asker).state;
    };
    const auto files = [&] {
        size_t n = 0;
        for (const auto& f : fs::directory_iterator(dir / "cache"))
            n += f.path().filename().string().rfind("range-", 0) == 0;
        return n;
    };
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(vdztest::WaitUntil([&] { return state(k) == CRangeCache::Result::Ready; }));
        // The evicted file goes once the job that took its place is done.
        EXPECT_TRUE(vdztest::WaitUntil([&] { return files() == size_t(std::min(k + 1, 2)); })) << k;
    }
    EXPECT_NE(state(0), CRangeCache::Result::Ready); // evicted: built again
    ASSERT_TRUE(vdztest::WaitUntil([&] { return state(0) == CRangeCache::Result::Ready; }));
    cache.Stop();
    EXPECT_EQ(files(), 0u);
}
