// The recorder on its own, fed the packets of a clip made by the ffmpeg
// command: a disk that fills up in the middle of a segment, a disk whose
// free space falls below the floor, and a catalogue made anew from the
// segment files; the modes (events mode's pre-roll held as the bus's own
// payloads, which must each come back once), recording that pauses for
// pinned footage, and stamps that break or leap.
#include "motiondoc.h"
#include "recorder.h"
#include "segmentreader.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace ox::media;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCamera = 0x00530001;
constexpr int64_t kBaseUs = 1800000000000000; // the clip's first packet, on the wall clock
constexpr int64_t kS = 1000000;

// Payloads as the bus lends them: each a buffer of its own that the
// recorder either gives back at once or holds and releases later, once.
struct Payloads {
    std::map<const void*, std::vector<uint8_t>> lent;
    uint64_t bytes = 0, most = 0; // lent now, and at most
    int foreign = 0;              // released but not lent (twice, or never)
    void* Lend(const uint8_t* data, size_t size) {
        std::vector<uint8_t> copy(data, data + size);
        void* p = copy.data();
        lent.emplace(p, std::move(copy));
        bytes += size;
        most = std::max(most, bytes);
        return p;
    }
    void Release(void* p) {
        auto it = lent.find(p);
        if (it == lent.end()) {
            ++foreign;
            return;
        }
        bytes -= it->second.size();
        lent.erase(it);
    }
};

// The clip's packets as a source posts them: parameters before each key frame.
class CFeed {
public:
    explicit CFeed(const fs::path& clip) {
        std::string error;
        EXPECT_TRUE(m_Reader.Open(clip.string(), error)) << error;
        m_Params = m_Reader.Params();
        m_Params.generation = 1;
        m_Params.name = "cam";
        m_Payload = EncodeParams(m_Params);
        m_pPacket = av_packet_alloc();
    }
    ~CFeed() { av_packet_free(&m_pPacket); }
    // Hands the next packet (and its parameters) to the recorder; with
    // payloads, lent as the bus lends them.
    bool Next(CRecorder& recorder, Payloads* payloads = nullptr) {
        av_packet_unref(m_pPacket);
        if (!m_Reader.Next(m_pPacket))
            return false;
        bool key = m_pPacket->flags & AV_PKT_FLAG_KEY;
        if (key || m_bBreak) {
            KeptEvent p;
            p.sourceId = kCamera;
            p.classes = EVT_VIDEO;
            p.type = VDZ_MEDIA_TYPE_PARAMS;
            p.data = m_Payload.data();
            p.length = uint32_t(m_Payload.size());
            recorder.Handle(p);
        }
        if (m_First)
            m_FirstDts = m_pPacket->dts, m_First = false;
        _MediaPacketDetail d{};
        d.size = VDZ_MEDIA_PACKET_SIZE;
        d.version = VDZ_MEDIA_VERSION;
        d.generation = m_Params.generation;
        d.codec = m_Params.codec;
        d.keyFrame = key;
        d.pts = m_pPacket->pts + m_Shift;
        d.dts = m_pPacket->dts + m_Shift;
        if (m_bBreak)
            d.flags = VDZ_PACKET_DISCONTINUITY | VDZ_PACKET_TIMELINE;
        m_bBreak = false;
        d.duration = m_Duration != 0 ? m_Duration : m_pPacket->duration;
        d.timeBaseNum = uint32_t(m_Params.timeBase.num);
        d.timeBaseDen = uint32_t(m_Params.timeBase.den);
        d.wallUs = 1800000000000000 + av_rescale_q(m_pPacket->dts - m_FirstDts, m_Params.timeBase,
                                                   AVRational{1, 1000000});
        KeptEvent e;
        e.sourceId = kCamera;
        e.classes = EVT_VIDEO;
        e.type = VDZ_MEDIA_TYPE_PACKET;
        vdz_media_put_packet(&e.detail, &d);
        e.data = m_pPacket->data;
        e.length = uint32_t(m_pPacket->size);
        if (payloads)
            e.data = payloads->Lend(m_pPacket->data, size_t(m_pPacket->size));
        m_WallUs = d.wallUs;
        if (!recorder.Handle(e) && payloads)
            payloads->Release(e.data);
        ++m_Sent;
        return true;
    }
    int64_t WallUs() const { return m_WallUs; } // of the last packet handed
    uint64_t Sent() const { return m_Sent; }
    // The camera's stamps start over (by shift ticks) at the next packet: a
    // new generation of the same stream, as the source posts it.
    void Break(int64_t shift) {
        m_Shift += shift;
        ++m_Params.generation;
        m_Payload = EncodeParams(m_Params);
        m_bBreak = true;
    }
    // From the next packet on, every packet claims this duration.
    void Claim(int64_t duration) { m_Duration = duration; }
    // The stamps jump by shift ticks at the next packet with nothing said,
    // as a plugin that forgot to mark the break would post them.
    void Leap(int64_t shift) { m_Shift += shift; }

private:
    CSegmentReader m_Reader;
    StreamParams m_Params;
    std::vector<uint8_t> m_Payload;
    AVPacket* m_pPacket = nullptr;
    bool m_First = true;
    int64_t m_FirstDts = 0;
    uint64_t m_Sent = 0;
    int64_t m_Shift = 0;
    int64_t m_Duration = 0;
    int64_t m_WallUs = 0;
    bool m_bBreak = false;
};

// A motion detector's start or end document for the camera.
void Motion(CRecorder& recorder, int64_t startUs, int64_t endUs = -1) {
    MotionDoc d;
    d.camera = kCamera;
    d.name = "cam";
    d.startUs = startUs;
    d.ended = endUs >= 0;
    d.endUs = endUs;
    d.score = 0.1;
    d.box = {0.1, 0.1, 0.2, 0.2};
    const std::string text = ToJson(d);
    KeptEvent e;
    e.sourceId = 0x00520005;
    e.classes = EVT_SUB4;
    e.type = VDZ_MEDIA_TYPE_MOTION;
    e.data = const_cast<char*>(text.data());
    e.length = uint32_t(text.size());
    EXPECT_FALSE(recorder.Handle(e));
}

// A disk that takes `room` more bytes, then reports it is full.
class CFullDisk : public CByteSink {
public:
    int64_t room = INT64_MAX;
    ssize_t Write(int fd, const void* data, size_t size) override {
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        // A write larger than the room is cut short first and only the next one fails. With room
        // for 2000 bytes, a write of 5000 passes on 2000, and the call after it gets ENOSPC.
        size_t n = std::min<size_t>(size, size_t(room));
        room -= int64_t(n);
        return CByteSink::Write(fd, data, n);
    }
};

struct Fixture {
    vdztest::TempDir dir;
    fs::path clip = dir / "clip.mp4";
    std::vector<std::string> log;
    std::vector<std::string> documents;
    uint64_t freeBytes = UINT64_MAX;
    CFullDisk disk;
    Payloads payloads;
    const CFeed* clock = nullptr; // the recorder's monotonic clock: the feed's wall time
    // Declared last, so it is destroyed first: its destructor closes open segments and may still
    // use the log, the documents and the disk above.
    std::unique_ptr<CRecorder> recorder;

    explicit Fixture(uint64_t floor, const std::function<void(RecorderSettings&)>& tweak = {}) {
        vdztest::Child ffmpeg({"ffmpeg",
                               "-hide_banner",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=160x120:rate=25",
                               "-t",
                               "8",
                               "-pix_fmt",
                               "yuv420p",
                               "-c:v",
                               "libx264",
                               "-preset",
                               "ultrafast",
                               "-g",
                               "25",
                               "-sc_threshold",
                               "0",
                               clip.string()});
        EXPECT_EQ(ffmpeg.Wait(std::chrono::seconds(60)), 0);
        RecorderSettings s;
        s.directory = (dir / "rec").string();
        s.segmentSeconds = 2;
        s.minFreeBytes = floor;
        s.clockUs = [this] { return clock ? clock->WallUs() : 0; };
        if (tweak)
            tweak(s);
        recorder = std::make_unique<CRecorder>(
            s, [this](uint32_t, uint32_t, const std::string& doc) { documents.push_back(doc); },
            [this](const std::string& line) { log.push_back(line); },
            [this](const std::string&) { return freeBytes; }, &disk);
        recorder->SetQueuedBytes([] { return uint64_t(4096); });
        recorder->SetRelease([this](void* p) { payloads.Release(p); });
        EXPECT_TRUE(recorder->Startup());
    }
    // The recorder's count `key` as the latest segment document tells it.
    std::string Told(const std::string& key) const {
        if (documents.empty())
            return "no document";
        const std::string& d = documents.back();
        const size_t at = d.find(",\"recorder\":{");
        const size_t k = d.find("\"" + key + "\":", at);
        if (at == std::string::npos || k == std::string::npos)
            return "not told";
        const size_t v = k + key.size() + 3;
        return d.substr(v, d.find_first_of(",}", v) - v);
    }
    int Logged(const std::string& text) const {
        int n = 0;
        for (const std::string& l : log)
            n += l.find(text) != std::string::npos;
        return n;
    }
    // Every catalogued segment is read whole and starts with a key frame.
    void CheckSegments() const {
        for (const SegmentDoc& d : ReadCatalogue((dir / "rec" / "cam").string())) {
            SCOPED_TRACE(d.file);
            CSegmentReader::Summary summary;
            std::string error;
            ASSERT_TRUE(
                CSegmentReader::Probe((dir / "rec" / "cam" / d.file).string(), summary, error))
                << error;
            EXPECT_EQ(summary.frames, d.frames);
            EXPECT_EQ(fs::file_size(dir / "rec" / "cam" / d.file), d.bytes);
            // The service's group reads recordings; nobody else does.
            for (const fs::path& p :
                 {dir / "rec" / "cam" / d.file, dir / "rec" / "cam" / "catalogue.jsonl"})
                EXPECT_EQ(fs::status(p).permissions() &
                              (fs::perms::others_all | fs::perms::group_write),
                          fs::perms::none)
                    << p;
            EXPECT_EQ(fs::status(dir / "rec" / "cam").permissions() & fs::perms::others_all,
                      fs::perms::none);
        }
    }
};

TEST(Recorder, AFullDiskPausesRecordingOnceAndItResumesWhenThereIsSpace) {
    Fixture f(0);
    CFeed feed(f.clip);
    for (int i = 0; i < 75; ++i)
        ASSERT_TRUE(feed.Next(*f.recorder)); // 3 s: one closed segment
    ASSERT_EQ(f.recorder->Counts().segments, 1u);
    f.disk.room = 2000; // the next fragment does not fit
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(feed.Next(*f.recorder));
    EXPECT_EQ(f.Logged("is full: recording pauses"), 1);
    f.disk.room = INT64_MAX;
    while (feed.Next(*f.recorder)) {
    }
    f.recorder->Finish();
    EXPECT_EQ(f.Logged("is full"), 1);
    EXPECT_EQ(f.Logged("recording again"), 1);
    auto docs = ReadCatalogue((f.dir / "rec" / "cam").string());
    ASSERT_GE(docs.size(), 3u);
    f.CheckSegments();
    const RecorderCounts& n = f.recorder->Counts();
    EXPECT_GT(n.lost, 0u);
    EXPECT_EQ(n.frames + n.lost + n.skipped, feed.Sent());
    EXPECT_EQ(f.documents.size(), docs.size());
    // The failed write is told to whoever shows the recorder's health.
    EXPECT_GE(n.writeErrors, 1u);
    EXPECT_EQ(f.Told("writeErrors"), std::to_string(n.writeErrors));
    EXPECT_EQ(f.Told("queueBytes"), "4096");
    EXPECT_EQ(f.Told("deletedForQuota"), "0");
}

TEST(Recorder, BelowTheFreeSpaceFloorTheOldestSegmentsGoFirstThenRecordingPauses) {
    Fixture f(1000000);
    CFeed feed(f.clip);
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(feed.Next(*f.recorder)); // 6 s
    auto before = ReadCatalogue((f.dir / "rec" / "cam").string());
    ASSERT_EQ(before.size(), 2u);
    f.freeBytes = 10; // below the floor whatever is deleted
    while (feed.Next(*f.recorder)) {
    }
    f.recorder->Finish();
    // The segment that closed meanwhile went too, every deletion logged,
    // and the pause reported once.
    EXPECT_EQ(f.Logged("deleted "), int(f.recorder->Retention().Deleted()));
    EXPECT_GE(f.recorder->Retention().Deleted(), 2u);
    EXPECT_EQ(f.recorder->Retention().DeletedForFloor(), f.recorder->Retention().Deleted());
    // The last segment's document comes after the deletions its close made.
    EXPECT_EQ(f.Told("deletedForFreeSpace"), std::to_string(f.recorder->Retention().Deleted()));
    EXPECT_EQ(f.Told("deletedForQuota"), "0");
    EXPECT_EQ(f.Told("writeErrors"), "0");
    EXPECT_NE(f.log.front().find(before[0].file), std::string::npos) << f.log.front();
    EXPECT_EQ(f.Logged("nothing left to delete: recording pauses"), 1);
    EXPECT_TRUE(ReadCatalogue((f.dir / "rec" / "cam").string()).empty());
    for (const SegmentDoc& d : before)
        EXPECT_FALSE(fs::exists(f.dir / "rec" / "cam" / d.file));
}

TEST(Recorder, ACatalogueRefusedAtStartIsSetAsideAndMadeAnewFromTheSegments) {
    Fixture f(0);
    CFeed feed(f.clip);
    while (feed.Next(*f.recorder)) {
    }
    f.recorder->Finish();
    const fs::path cam = f.dir / "rec" / "cam", catalogue = cam / "catalogue.jsonl";
    const auto recorded = ReadCatalogue(cam.string());
    ASSERT_GE(recorded.size(), 3u);
    fs::resize_file(catalogue, kMaxCatalogueBytes + 1); // sparse: its lines, then zeros

    // The counts below are to cover the second recorder's lines alone.
    f.log.clear();
    RecorderSettings s;
    s.directory = (f.dir / "rec").string();
    // A new recorder on the same directory stands for a restart. The first has finished and holds
    // no open file.
    CRecorder again(
        s, [](uint32_t, uint32_t, const std::string&) {},
        [&](const std::string& line) { f.log.push_back(line); });
    ASSERT_TRUE(again.Startup());
    EXPECT_EQ(f.Logged("more than the " + std::to_string(kMaxCatalogueBytes) +
                       " a catalogue may have: not read"),
              1);
    EXPECT_EQ(f.Logged("aside as " + catalogue.string() + ".refused"), 1);
    EXPECT_EQ(fs::file_size(cam / "catalogue.jsonl.refused"), kMaxCatalogueBytes + 1);
    CatalogueIssues issues;
    const auto rebuilt = ReadCatalogue(cam.string(), &issues);
    EXPECT_FALSE(issues.refused);
    // Comparing by index also checks that the rebuilt catalogue is in order of start, whatever
    // order the directory was read in.
    ASSERT_EQ(rebuilt.size(), recorded.size());
    for (size_t i = 0; i < rebuilt.size(); ++i) {
        EXPECT_EQ(rebuilt[i].file, recorded[i].file);
        EXPECT_EQ(rebuilt[i].frames, recorded[i].frames);
    }

    // The segment files hold no camera ID: the camera's stream gives it to
    // them, so playback by ID finds them again, with the new segment.
    EXPECT_EQ(f.Logged("the camera ID of the segments recovered in " + cam.string() +
                       " is not known"),
              1);
    CFeed live(f.clip);
    // One call sends the parameters, which bring the ID, and a key frame, which opens a new
    // segment.
    ASSERT_TRUE(live.Next(again));
    EXPECT_EQ(f.Logged(std::to_string(recorded.size()) + " segments recovered in " + cam.string() +
                       " catalogued as camera " + std::to_string(kCamera)),
              1);
    again.Finish();
    const auto identified = ReadCatalogue(cam.string());
    // One more than before: the segment of a single frame that Finish has just closed.
    ASSERT_EQ(identified.size(), recorded.size() + 1);
    for (const SegmentDoc& d : identified)
        EXPECT_EQ(d.camera, kCamera) << d.file;
    // The new segment has the same start as the first, so its file gets a suffix and the old file
    // is not overwritten. Its line is appended after the recovered ones.
    EXPECT_EQ(identified[0].file, recorded[0].file);
}

// The camera's stamps go back, or leap, in the middle of a key-frame
// interval (a second viewer joined, a camera's clock reset): no packet is
// refused by the muxer, every frame is recorded, each file's stamps rise.
TEST(Recorder, StampsThatBreakMidPictureLoseNoFrameAndNoPacketIsRefused) {
    const struct {
        const char* name;
        int64_t shift;    // ticks of the clip's time base (1/12800)
        int64_t duration; // what each packet claims from the break on; 0: its own
    } cases[] = {{"back to near zero", -INT64_C(12800) * 3, 0},
                 {"forward by days", INT64_C(12800) * 86400 * 3, 0},
                 {"standing still", -512, 0},
                 {"frames of centuries", -512, INT64_C(1) << 57}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(0);
        CFeed feed(f.clip);
        for (int i = 0; i < 110; ++i) // the break falls 10 frames into a picture
            ASSERT_TRUE(feed.Next(*f.recorder));
        feed.Break(c.shift);
        feed.Claim(c.duration);
        while (feed.Next(*f.recorder)) {
        }
        f.recorder->Finish();
        const RecorderCounts& n = f.recorder->Counts();
        EXPECT_EQ(n.lost, 0u);
        EXPECT_EQ(n.skipped, 0u);
        EXPECT_EQ(n.frames, feed.Sent());
        EXPECT_EQ(f.Logged("cannot write"), 0);
        f.CheckSegments();
        for (const SegmentDoc& d : ReadCatalogue((f.dir / "rec" / "cam").string())) {
            // The clip lasts seconds: no segment ends days after it began.
            EXPECT_LT(d.endUs - d.startUs, INT64_C(60) * 1000000) << d.file;
            CSegmentReader reader;
            std::string error;
            ASSERT_TRUE(reader.Open((f.dir / "rec" / "cam" / d.file).string(), error));
            AVPacket* pkt = av_packet_alloc();
            int64_t last = INT64_MIN;
            while (reader.Next(pkt)) {
                EXPECT_GT(pkt->dts, last) << d.file;
                last = pkt->dts;
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
}

// A leap no MP4 track can store between two samples (over 2^31 - 1 ticks)
// made the muxer abort the whole process when the segment closed. The
// packet is refused instead: the open segment ends whole, and the next key
// frame begins another.
TEST(Recorder, StampsThatLeapFurtherThanASegmentHoldsEndItWholeAndRecordingGoesOn) {
    Fixture f(0);
    CFeed feed(f.clip);
    for (int i = 0; i < 110; ++i) // 10 frames into a picture of 25
        ASSERT_TRUE(feed.Next(*f.recorder));
    feed.Leap(INT64_C(12800) * 86400 * 3); // three days of the clip's 1/12800
    while (feed.Next(*f.recorder)) {
    }
    f.recorder->Finish();
    const RecorderCounts& n = f.recorder->Counts();
    EXPECT_EQ(n.lost, 1u);     // the packet that leapt
    EXPECT_EQ(n.skipped, 14u); // the rest of its picture, up to the next key frame
    EXPECT_EQ(n.frames, feed.Sent() - 15);
    EXPECT_EQ(f.Logged("a packet's time stamps step further than a segment holds: it ends"), 1);
    EXPECT_EQ(f.Logged("cannot write"), 0);
    f.CheckSegments();
    const std::vector<SegmentDoc> docs = ReadCatalogue((f.dir / "rec" / "cam").string());
    ASSERT_GE(docs.size(), 4u);
    uint64_t frames = 0;
    for (const SegmentDoc& d : docs)
        frames += d.frames;
    EXPECT_EQ(frames, n.frames);
}

// Retention follows the catalogue's order, not the segments' dates: after
// the clock stepped back, the newest segment carries the earliest date.
// Only files of the recorder's own naming are deleted, and their sizes are
// the file system's, whatever the catalogue claims.
TEST(Recorder, RetentionDeletesInRecordingOrderAndOnlyItsOwnFiles) {
    vdztest::TempDir dir;
    const fs::path cam = dir / "rec" / "cam";
    fs::create_directories(cam);
    auto segment = [&](const std::string& file, const std::string& start, size_t bytes) {
        vdztest::WriteFile(cam / file, std::string(bytes, 'x'));
        return "{\"camera\":1,\"name\":\"cam\",\"start\":\"" + start + "\",\"end\":\"" + start +
               "\",\"frames\":1,\"bytes\":1,\"file\":\"" + file + "\"}\n";
    };
    vdztest::WriteFile(dir / "precious.txt", "keep");
    fs::create_symlink(dir / "precious.txt", cam / "cam-20270101T000000.000Z-2.mp4");
    vdztest::WriteFile(cam / "notes.mp4", "keep");
    const std::string catalogue =
        segment("cam-20261219T100000.000Z.mp4", "2026-12-19T10:00:00.000Z", 1000) +
        // the clock stepped back by five hours
        segment("cam-20261219T050000.000Z.mp4", "2026-12-19T05:00:00.000Z", 1000) +
        segment("cam-20261219T050010.000Z.mp4", "2026-12-19T05:00:10.000Z", 1000) +
        "{\"camera\":1,\"name\":\"cam\",\"start\":\"2026-12-19T00:00:00Z\",\"end\":"
        "\"2026-12-19T00:00:00Z\",\"frames\":1,\"bytes\":1,\"file\":\"notes.mp4\"}\n"
        "{\"camera\":1,\"name\":\"cam\",\"start\":\"2026-12-19T00:00:00Z\",\"end\":"
        "\"2026-12-19T00:00:00Z\",\"frames\":1,\"bytes\":1,\"file\":"
        "\"cam-20270101T000000.000Z-2.mp4\"}\n";
    vdztest::WriteFile(cam / "catalogue.jsonl", catalogue);
    std::vector<std::string> log;
    RecorderSettings s;
    s.directory = (dir / "rec").string();
    s.quotaBytes = 2500; // room for two of the three
    s.minFreeBytes = 0;
    CRecorder recorder(
        s, [](uint32_t, uint32_t, const std::string&) {},
        [&](const std::string& line) { log.push_back(line); });
    ASSERT_TRUE(recorder.Startup());
    EXPECT_FALSE(fs::exists(cam / "cam-20261219T100000.000Z.mp4"));
    EXPECT_TRUE(fs::exists(cam / "cam-20261219T050000.000Z.mp4"));
    EXPECT_TRUE(fs::exists(cam / "cam-20261219T050010.000Z.mp4"));
    EXPECT_EQ(vdztest::ReadFile(cam / "notes.mp4"), "keep");
    EXPECT_EQ(vdztest::ReadFile(dir / "precious.txt"), "keep");
    EXPECT_EQ(recorder.Retention().Deleted(), 1u);
    EXPECT_EQ(recorder.Retention().DeletedForQuota(), 1u);
    EXPECT_EQ(recorder.Retention().ClosedBytes(), 2000u);
    const auto left = ReadCatalogue(cam.string());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].file, "cam-20261219T050000.000Z.mp4");
    EXPECT_EQ(left[1].file, "cam-20261219T050010.000Z.mp4");
    EXPECT_EQ(left[0].bytes, 1000u);
}

} // namespace

namespace {
// The bytes of the clip's largest picture (key frame to key frame) and
// largest packet.
std::pair<uint64_t, uint64_t> LargestPicture(const fs::path& clip) {
    CSegmentReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(clip.string(), error)) << error;
    AVPacket* pkt = av_packet_alloc();
    uint64_t picture = 0, largest = 0, packet = 0;
    while (reader.Next(pkt)) {
        if (pkt->flags & AV_PKT_FLAG_KEY)
            picture = 0;
        picture += uint64_t(pkt->size);
        largest = std::max(largest, picture);
        packet = std::max(packet, uint64_t(pkt->size));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return {largest, packet};
}
} // namespace

// The modes over the clip (8 s, a key frame each second, 40 ms a frame).
// Events mode writes each event from the key frame at or before its
// pre-roll until its post-roll is over, and nothing else; the detector's
// start comes 0.2 s after the picture that began the event, its end 0.5 s
// after the last (its quiet time). Every payload the hold took is given
// back once, and the hold never has more than its bound.
TEST(Recorder, ModesWriteWhatTheyPromiseAndGiveEveryHeldPayloadBack) {
    using Mode = CameraRetention::Mode;
    struct Span {
        double from, to; // seconds into the clip; an event's to < 0: no end
    };
    const struct {
        const char* name;
        Mode mode;
        int64_t preRoll, postRoll; // s
        double holdPictures;       // the hold's bound in largest pictures; 0: the default
        std::vector<Span> events, segments;
    } cases[] = {
        {"continuous: the whole clip, events or not",
         Mode::kContinuous,
         2,
         1,
         0,
         {{4.3, 5.0}},
         {{0, 8.0}}},
        {"off: nothing", Mode::kOff, 2, 1, 0, {{4.3, 5.0}}, {}},
        {"events: from the key frame before the pre-roll to the post-roll",
         Mode::kEvents,
         2,
         1,
         0,
         {{4.3, 5.0}},
         {{2.0, 6.04}}},
        {"events: two events, nothing between them",
         Mode::kEvents,
         1,
         0,
         0,
         {{1.5, 2.0}, {6.2, 6.5}},
         {{0, 2.56}, {5.0, 7.04}}},
        {"events: one without an end goes on to the clip's end",
         Mode::kEvents,
         1,
         1,
         0,
         {{6.0, -1}},
         {{5.0, 8.0}}},
        {"events: a hold of a picture and a bit keeps only the latest",
         Mode::kEvents,
         3,
         1,
         1.2,
         {{4.3, 5.0}},
         {{4.0, 6.04}}},
        {"events: a hold smaller than a packet: from the next key frame on",
         Mode::kEvents,
         3,
         0,
         0.001,
         {{4.3, 5.0}},
         {{5.0, 5.56}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vdztest::TempDir probe;
        uint64_t bound = 0;
        Fixture f(0, [&](RecorderSettings& s) {
            s.segmentSeconds = 60;
            s.policy.defaults.mode = c.mode;
            s.policy.defaults.preRollUs = c.preRoll * kS;
            s.policy.defaults.postRollUs = c.postRoll * kS;
        });
        const auto [picture, packet] = LargestPicture(f.clip);
        if (c.holdPictures > 0) {
            bound = uint64_t(double(picture) * c.holdPictures);
            RecorderSettings s;
            s.directory = (f.dir / "rec").string();
            s.segmentSeconds = 60;
            s.minFreeBytes = 0;
            s.holdBytes = bound;
            s.policy.defaults = CameraRetention{};
            s.policy.defaults.mode = c.mode;
            s.policy.defaults.preRollUs = c.preRoll * kS;
            s.policy.defaults.postRollUs = c.postRoll * kS;
            f.recorder = std::make_unique<CRecorder>(
                s, [&](uint32_t, uint32_t, const std::string&) {},
                [&](const std::string& line) { f.log.push_back(line); });
            f.recorder->SetRelease([&](void* p) { f.payloads.Release(p); });
            ASSERT_TRUE(f.recorder->Startup());
        }
        // Each document is handed after the first packet at or past its time.
        std::vector<std::pair<double, std::function<void()>>> due;
        for (const Span& e : c.events) {
            const int64_t from = kBaseUs + int64_t(e.from * kS), to = kBaseUs + int64_t(e.to * kS);
            due.push_back({e.from + 0.2, [&f, from] { Motion(*f.recorder, from); }});
            if (e.to >= 0)
                due.push_back({e.to + 0.5, [&f, from, to] { Motion(*f.recorder, from, to); }});
        }
        std::sort(due.begin(), due.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        CFeed feed(f.clip);
        size_t next = 0;
        while (feed.Next(*f.recorder, &f.payloads)) {
            for (; next < due.size() && feed.WallUs() >= kBaseUs + int64_t(due[next].first * kS);
                 ++next)
                due[next].second();
            if (bound > 0) {
                ASSERT_LE(f.payloads.bytes, bound + packet);
            }
        }
        f.recorder->Finish();
        EXPECT_TRUE(f.payloads.lent.empty());
        EXPECT_EQ(f.payloads.foreign, 0);
        const fs::path cam = f.dir / "rec" / "cam";
        std::vector<SegmentDoc> docs = ReadCatalogue(cam.string());
        ASSERT_EQ(docs.size(), c.segments.size());
        for (size_t i = 0; i < docs.size(); ++i) {
            EXPECT_NEAR(double(docs[i].startUs - kBaseUs) / kS, c.segments[i].from, 0.001) << i;
            EXPECT_NEAR(double(docs[i].endUs - kBaseUs) / kS, c.segments[i].to, 0.001) << i;
        }
        f.CheckSegments();
        const RecorderCounts& n = f.recorder->Counts();
        if (c.mode == Mode::kOff) {
            EXPECT_FALSE(fs::exists(cam));
            EXPECT_EQ(n.frames + n.skipped + n.unheld + n.lost, 0u);
        } else {
            // A packet not written is counted once, and a held one apart.
            EXPECT_EQ(n.frames + n.skipped + n.unheld + n.lost, feed.Sent());
            EXPECT_EQ(n.lost, 0u);
            EXPECT_EQ(n.unheld > 0, c.mode == Mode::kEvents);
        }
    }
}

// Only pinned footage is left and the quota or the floor wants more:
// recording pauses, said once, and resumes when room comes back, the
// paused time counted on the recorder's clock. The pinned segment is kept
// all the while.
TEST(Recorder, OnlyPinnedFootageLeftPausesRecordingUntilThereIsRoom) {
    const struct {
        const char* name;
        uint64_t quota, floor;
        const char* paused; // the one line that says so
        bool unpin;         // room comes back by unpinning; else by freeing space
        int64_t pausedS;    // from the key frame refused to that of 5 s
    } cases[] = {
        {"a full quota, then unpinned", 1, 0, "only pinned segments are left", true, 3},
        {"below the floor, then space freed", 0, 1000000, "nothing left to delete", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.floor, [&](RecorderSettings& s) { s.quotaBytes = c.quota; });
        const fs::path cam = f.dir / "rec" / "cam";
        fs::create_directories(cam);
        fs::permissions(cam, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        const std::string pin =
            "{\"start\":\"" + IsoTime(kBaseUs) + "\",\"end\":\"" + IsoTime(kBaseUs + kS) + "\"}\n";
        vdztest::WriteFile(cam / kPinsFile, pin);
        CFeed feed(f.clip);
        std::string pinned;
        bool room = false;
        f.clock = &feed;
        while (feed.Next(*f.recorder)) {
            const double at = double(feed.WallUs() - kBaseUs) / kS;
            if (pinned.empty() && f.recorder->Counts().segments == 1)
                pinned = ReadCatalogue(cam.string()).at(0).file;
            if (!c.unpin && at >= 2.5 && f.freeBytes == UINT64_MAX && !room)
                f.freeBytes = 10; // whatever is deleted
            if (at > 2.5 && at < 4.5) {
                ASSERT_TRUE(fs::exists(cam / pinned)) << at;
            }
            if (at >= 4.5 && !room) {
                room = true;
                if (c.unpin)
                    fs::remove(cam / kPinsFile);
                else
                    f.freeBytes = UINT64_MAX;
            }
        }
        f.recorder->Finish();
        EXPECT_EQ(f.Logged(c.paused), 1);
        EXPECT_EQ(f.Logged("recording again"), 1);
        EXPECT_EQ(fs::exists(cam / pinned), !c.unpin);
        EXPECT_EQ(f.recorder->Counts().pausedUs, c.pausedS * kS);
        f.CheckSegments();
    }
}
