// The live view's hub between the dispatcher and the viewers: a viewer
// starts at the latest key frame, a stalled one loses only its own queue,
// limits refuse, and a leaving viewer leaves nothing queued.
#include "livehub.h"
#include "livetestdata.h"

#include <gtest/gtest.h>

#include <set>

using namespace ox::live;
using namespace livetest;

namespace {

constexpr uint32_t kCamera = 0x00010001;

// Suspends and resumes recorded per connection (a viewer's tag).
struct Wakes {
    std::map<void*, int> suspended, resumed;
};

class HubTest : public ::testing::Test {
protected:
    explicit HubTest(HubLimits limits = HubLimits())
        : m_Hub(
              limits, [this](void* c) { ++m_Wakes.suspended[c]; },
              [this](void* c) { ++m_Wakes.resumed[c]; }) {}

    void Params(uint32_t generation = 0, uint32_t width = 320) {
        ox::media::StreamParams p = livetest::Params(generation);
        p.width = width;
        const std::vector<uint8_t> payload = ox::media::EncodeParams(p);
        m_Hub.OnParams(kCamera, payload.data(), uint32_t(payload.size()));
    }
    // Packet number m_Next, a key frame every `gop`.
    void Packets(int n, int gop = 25, size_t bytes = 100) {
        for (int i = 0; i < n; ++i, ++m_Next) {
            const bool key = m_Next % gop == 0;
            const std::vector<uint8_t> p = Packet(key, bytes);
            m_Hub.OnPacket(kCamera, Detail(key, 3600 * int64_t(m_Next), uint32_t(m_Next)), p.data(),
                           uint32_t(p.size()));
        }
    }
    // Everything the viewer can read now, as fragments' sequence numbers
    // (0 for the initialization segment); -1 at the end of the stream.
    std::vector<long> Drain(CLiveHub::Viewer& v, bool* ended = nullptr) {
        std::vector<long> seq;
        std::vector<uint8_t> buf(64 * 1024);
        std::vector<uint8_t> bytes;
        for (;;) {
            const long n = m_Hub.Read(v, buf.data(), buf.size());
            if (n <= 0) {
                if (ended)
                    *ended = n < 0;
                break;
            }
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
        }
        // Walk the top-level boxes: moof carries the sequence number.
        for (size_t at = 0; at + 8 <= bytes.size();) {
            const uint32_t size = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
                                  uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
            if (size < 8 || at + size > bytes.size())
                break;
            const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
            if (type == "ftyp")
                seq.push_back(0);
            if (type == "moof")
                seq.push_back(long(bytes[at + 20]) << 24 | long(bytes[at + 21]) << 16 |
                              long(bytes[at + 22]) << 8 | bytes[at + 23]);
            at += size;
        }
        return seq;
    }
    CLiveHub::Viewer* Add(void* tag) {
        CLiveHub::Viewer* v = nullptr;
        EXPECT_EQ(m_Hub.Add(kCamera, tag, v), CLiveHub::Join::Ok);
        return v;
    }
    static std::vector<long> Range(long from, long to) {
        std::vector<long> r;
        for (long i = from; i <= to; ++i)
            r.push_back(i);
        return r;
    }

    Wakes m_Wakes;
    CLiveHub m_Hub;
    int m_Next = 0;
};

class SmallQueues : public HubTest {
protected:
    static HubLimits Limits() {
        HubLimits l;
        l.queueBytes = 20 * 1024;
        l.gopBytes = 8 * 1024;
        l.maxViewers = 18;
        l.maxViewersPerCamera = 17;
        return l;
    }
    SmallQueues() : HubTest(Limits()) {}
};

} // namespace

TEST_F(HubTest, AViewerStartsAtTheLatestKeyFrameAndFollows) {
    CLiveHub::Viewer* none = nullptr;
    EXPECT_EQ(m_Hub.Add(kCamera, this, none), CLiveHub::Join::NoCamera);
    Params();
    Packets(30); // key frames at 0 and 25
    CLiveHub::Viewer* v = Add(this);
    // The initialization segment (0), then packets 25.. (sequence = number + 1).
    std::vector<long> want{0};
    for (long s : Range(26, 30))
        want.push_back(s);
    EXPECT_EQ(Drain(*v), want);
    EXPECT_EQ(m_Wakes.suspended[this], 1);
    Packets(2);
    EXPECT_EQ(m_Wakes.resumed[this], 1); // once, not per packet
    EXPECT_EQ(Drain(*v), Range(31, 32));
    m_Hub.Remove(v);
    EXPECT_EQ(m_Hub.Counts().viewers, 0u);
}

TEST_F(SmallQueues, AGroupTooLargeToKeepMakesANewViewerWaitForTheNextKeyFrame) {
    Params();
    Packets(30, 25, 1000); // 8 KiB kept: the group from 25 fits, from 0 it would not
    EXPECT_EQ(m_Hub.Cameras().at(0).gopFragments, 5u);
    Packets(10, 25, 1000); // now 15 packets since 25: over the bound
    EXPECT_EQ(m_Hub.Cameras().at(0).gopFragments, 0u);
    CLiveHub::Viewer* v = Add(this);
    EXPECT_EQ(Drain(*v), std::vector<long>{0});
    Packets(11, 25, 1000); // 40..50, key frame at 50
    EXPECT_EQ(Drain(*v), std::vector<long>{51});
    m_Hub.Remove(v);
}

// Sixteen viewers of one camera, two of them never reading: the stalled
// ones are set back to key frames, every other viewer sees every packet.
TEST_F(SmallQueues, StalledViewersLoseOnlyTheirOwnQueue) {
    Params();
    Packets(1);
    std::vector<CLiveHub::Viewer*> viewers;
    int tags[16];
    for (int& t : tags)
        viewers.push_back(Add(&t));
    std::vector<std::vector<long>> seen(16);
    for (int round = 0; round < 20; ++round) {
        Packets(5, 25, 1000);
        for (size_t i = 2; i < viewers.size(); ++i) {
            const std::vector<long> s = Drain(*viewers[i]);
            seen[i].insert(seen[i].end(), s.begin(), s.end());
        }
    }
    std::vector<long> all{0};
    for (long s : Range(1, 101))
        all.push_back(s);
    for (size_t i = 2; i < viewers.size(); ++i)
        EXPECT_EQ(seen[i], all) << "viewer " << i;
    EXPECT_GT(m_Hub.Counts().restarts, 2u);
    // What a stalled viewer reads at last starts at a key frame.
    const std::vector<long> late = Drain(*viewers[0]);
    ASSERT_FALSE(late.empty());
    EXPECT_EQ((late.front() - 1) % 25, 0) << late.front();
    EXPECT_LE(m_Hub.Counts().queuedBytes, 2 * Limits().queueBytes);
    for (CLiveHub::Viewer* v : viewers)
        m_Hub.Remove(v);
    EXPECT_EQ(m_Hub.Counts().queuedBytes, 0u);
}

TEST_F(SmallQueues, LimitsRefuseViewers) {
    Params();
    std::vector<CLiveHub::Viewer*> viewers;
    int tags[18];
    for (int i = 0; i < 17; ++i)
        viewers.push_back(Add(&tags[i]));
    CLiveHub::Viewer* v = nullptr;
    EXPECT_EQ(m_Hub.Add(kCamera, &tags[17], v), CLiveHub::Join::Full); // per camera
    EXPECT_EQ(m_Hub.Counts().refused, 1u);
    m_Hub.Remove(viewers.back());
    viewers.pop_back();
    viewers.push_back(Add(&tags[16]));
    for (CLiveHub::Viewer* x : viewers)
        m_Hub.Remove(x);
    m_Hub.Stop();
    EXPECT_EQ(m_Hub.Add(kCamera, &tags[0], v), CLiveHub::Join::Stopping);
}

TEST_F(HubTest, NewParametersEndTheViewersAfterTheirCurrentFragment) {
    Params();
    Packets(3);
    CLiveHub::Viewer* v = Add(this);
    uint8_t byte;
    ASSERT_EQ(m_Hub.Read(*v, &byte, 1), 1); // inside the initialization segment
    Params(1);                              // same stream, a new pass: nothing changes
    Params(2, 640);
    std::vector<uint8_t> rest(64 * 1024);
    long n = m_Hub.Read(*v, rest.data(), rest.size());
    EXPECT_GT(n, 0); // the segment it had begun is finished
    EXPECT_EQ(m_Hub.Read(*v, rest.data(), rest.size()), -1);
    m_Hub.Remove(v);
    // A new viewer gets the new initialization segment.
    CLiveHub::Viewer* w = Add(this);
    EXPECT_EQ(Drain(*w), std::vector<long>{0});
    EXPECT_EQ(m_Hub.Cameras().at(0).width, 640u);
    m_Hub.Remove(w);
}

TEST_F(HubTest, AViewerLeavingMidFragmentLeavesNothingQueued) {
    Params();
    Packets(5);
    CLiveHub::Viewer* v = Add(this);
    uint8_t some[10];
    ASSERT_EQ(m_Hub.Read(*v, some, sizeof some), long(sizeof some));
    Packets(5);
    EXPECT_GT(m_Hub.Counts().queuedBytes, 0u);
    m_Hub.Remove(v);
    const HubCounts c = m_Hub.Counts();
    EXPECT_EQ(c.viewers, 0u);
    EXPECT_EQ(c.queuedBytes, 0u);
    Packets(5); // nobody to queue for
    EXPECT_EQ(m_Hub.Counts().queuedBytes, 0u);
}

TEST(LatencyHistogram, QuantilesWithinTheirBucketsWidth) {
    const struct {
        const char* what;
        std::vector<int64_t> values;
        int64_t p50, p99;
    } cases[] = {
        {"none", {}, 0, 0},
        {"under 64 us: exact", {3, 5, 7, 9, 11}, 7, 11},
        {"negative: none", {-20, -20, -20}, 0, 0},
    };
    for (const auto& c : cases) {
        CLatencyHistogram h;
        for (int64_t v : c.values)
            h.Record(v);
        EXPECT_EQ(h.Quantile(0.5), c.p50) << c.what;
        EXPECT_EQ(h.Quantile(0.99), c.p99) << c.what;
    }
    // 1 ms .. 1000 ms, one each: the middle and the 99th within 3 %.
    CLatencyHistogram h;
    for (int64_t ms = 1000; ms >= 1; --ms)
        h.Record(ms * 1000);
    EXPECT_NEAR(double(h.Quantile(0.5)), 500000, 500000 * 0.03);
    EXPECT_NEAR(double(h.Quantile(0.99)), 990000, 990000 * 0.03);
    EXPECT_EQ(h.Max(), 1000000);
    EXPECT_EQ(h.Count(), 1000u);
    h.Record(int64_t(1) << 50); // past the last bucket: counted there
    EXPECT_EQ(h.Quantile(1.0), int64_t(1) << 50);
}

TEST_F(HubTest, LatencyIsTakenWhenALiveFragmentHasBeenSentNotForTheGroupAViewerStartsWith) {
    Params();
    Packets(10); // the group a viewer starts with
    CLiveHub::Viewer* v = Add(reinterpret_cast<void*>(1));
    Drain(*v);
    EXPECT_EQ(m_Hub.Counts().latency.samples, 0u);
    // Live packets dated 40 ms ago.
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int i = 0; i < 5; ++i, ++m_Next) {
        _MediaPacketDetail d = Detail(false, 3600 * int64_t(m_Next), uint32_t(m_Next));
        d.wallUs = now - 40000;
        const std::vector<uint8_t> p = Packet(false, 100);
        m_Hub.OnPacket(kCamera, d, p.data(), uint32_t(p.size()));
    }
    std::vector<uint8_t> buf(64 * 1024);
    ASSERT_GT(m_Hub.Read(*v, buf.data(), buf.size()), 0);
    // Handed over, not yet sent: the library has not asked for more.
    EXPECT_EQ(m_Hub.Counts().latency.samples, 0u);
    Drain(*v);
    const HubLatency l = m_Hub.Counts().latency;
    EXPECT_EQ(l.samples, 5u);
    EXPECT_GE(l.arrivalP50Us, 40000 * 97 / 100);
    EXPECT_LT(l.hubP50Us, l.arrivalP50Us);
    EXPECT_NE(LatencyJson(l).find("\"samples\":5,"), std::string::npos);
    m_Hub.Remove(v);
}
