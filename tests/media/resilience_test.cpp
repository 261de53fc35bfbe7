// The recording survives what goes wrong: damaged inputs, the core killed
// with SIGKILL in the middle of a segment (what it recorded still played
// back by the camera's ID), a byte quota far below what the cameras send, a
// playback client that never releases its replies at the stop (and a second
// request meanwhile, answered busy).
#include "mediatest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace mediatest;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast",     "-bf",
                                        "0",    "-g",      "25",      "-sc_threshold", "0"};

void Damage(const fs::path& file, size_t at, size_t count, size_t keep) {
    std::string bytes = vdztest::ReadFile(file);
    std::mt19937 random(7);
    for (size_t i = at; i < at + count && i < bytes.size(); ++i)
        bytes[i] = char(random());
    bytes.resize(std::min(keep, bytes.size()));
    vdztest::WriteFile(file, bytes);
}

// An AVI of MJPEG pictures made to claim size x size: in its headers and in
// every picture's frame header.
void ClaimSize(const fs::path& file, uint16_t size) {
    std::string bytes = vdztest::ReadFile(file);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char(v >> (8 * i));
    };
    const size_t avih = bytes.find("avih"), strf = bytes.find("strf");
    ASSERT_NE(avih, std::string::npos);
    ASSERT_NE(strf, std::string::npos);
    put32(avih + 8 + 32, size); // dwWidth, dwHeight
    put32(avih + 8 + 36, size);
    put32(strf + 8 + 4, size); // biWidth, biHeight
    put32(strf + 8 + 8, size);
    for (size_t at = bytes.find("\xff\xc0"); at != std::string::npos;
         at = bytes.find("\xff\xc0", at + 2))
        for (size_t field : {at + 5, at + 7}) {
            bytes[field] = char(size >> 8);
            bytes[field + 1] = char(size & 0xff);
        }
    vdztest::WriteFile(file, bytes);
}

// Every segment a camera recorded is read whole by ffprobe (the container
// sound, whatever the camera's packets held) and starts with a key frame;
// returns the frames in them.
uint64_t CheckSegments(CMediaCore& core, const std::string& camera) {
    uint64_t frames = 0;
    for (const auto& doc : core.Catalogue(camera)) {
        SCOPED_TRACE(doc.file);
        Probe seg = ProbeFile(core.Dir() / "recordings" / camera / doc.file);
        EXPECT_TRUE(seg.ok);
        EXPECT_FALSE(seg.packets.empty());
        if (!seg.packets.empty()) {
            EXPECT_TRUE(seg.packets.front().key);
        }
        EXPECT_EQ(seg.packets.size(), doc.frames);
        frames += seg.packets.size();
    }
    return frames;
}

TEST(MediaResilience, DamagedInputsAreLoggedAndWhatIsRecordedIsSound) {
    vdztest::TempDir dir;
    // A stream with garbage in the middle and cut short; an MP4 cut before
    // its index; a file that is no video at all.
    fs::path cut = dir / "cut.ts", nomoov = dir / "nomoov.mp4", junk = dir / "junk.mp4";
    ASSERT_TRUE(MakeClip(cut, kH264, 4));
    size_t size = fs::file_size(cut);
    Damage(cut, size / 2, 3000, size * 3 / 4);
    ASSERT_TRUE(MakeClip(nomoov, kH264, 2));
    Damage(nomoov, 0, 0, fs::file_size(nomoov) / 2);
    vdztest::WriteFile(junk, std::string(20000, 'x'));
    // Pictures larger than the camera's cap (160x120 against 10000 pixels),
    // and a camera that claims 16000x16000 against the default cap: MJPEG
    // whose container and pictures say so.
    fs::path huge = dir / "huge.mp4", giant = dir / "giant.avi";
    ASSERT_TRUE(MakeClip(huge, kH264, 1));
    ASSERT_TRUE(MakeClip(giant, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, 1));
    ClaimSize(giant, 16000);

    CMediaCore core(dir.path() / "core");
    core.Conf("media-source",
              "cameras = cut,nomoov,junk,huge,giant\ncut.url = " + cut.string() +
                  "\nnomoov.url = " + nomoov.string() + "\njunk.url = " + junk.string() +
                  "\nnomoov.retry_min_ms = 100\n"
                  "junk.retry_min_ms = 100\nhuge.url = " +
                  huge.string() + "\nhuge.max_pixels = 10000\ngiant.url = " + giant.string() +
                  "\n");
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera cut: end of", 1, 30s)) << core.Output();
    ASSERT_TRUE(core.WaitFor("camera nomoov: cannot open")) << core.Output();
    ASSERT_TRUE(core.WaitFor("camera junk: cannot open")) << core.Output();
    std::this_thread::sleep_for(500ms); // more attempts, not more reports
    ASSERT_EQ(core.Stop(), 0);

    EXPECT_EQ(core.Count("camera nomoov: cannot open"), 1);
    EXPECT_EQ(core.Count("camera huge: cannot stream " + huge.string() +
                         ": its pictures of 160x120 are larger than the 10000 pixels allowed"),
              1)
        << core.Output();
    EXPECT_EQ(core.Count("camera huge:"), 1) << core.Output();
    EXPECT_EQ(core.Count("camera giant: cannot stream " + giant.string() +
                         ": its pictures of 16000x16000 are larger than the 33554432 pixels "
                         "allowed"),
              1)
        << core.Output();
    EXPECT_EQ(core.Count("camera giant:"), 1) << core.Output();
    EXPECT_FALSE(fs::exists(core.Dir() / "recordings" / "huge"));
    EXPECT_EQ(core.Count("camera junk: cannot open"), 1);
    EXPECT_FALSE(fs::exists(core.Dir() / "recordings" / "nomoov"));
    EXPECT_FALSE(fs::exists(core.Dir() / "recordings" / "junk"));
    auto source = core.Stats("media-source");
    auto recorder = core.Stats("media-recorder");
    uint64_t admitted = std::stoull(source["cut.admitted"]);
    EXPECT_GT(admitted, 25u);
    EXPECT_EQ(CheckSegments(core, "cut"), admitted);
    EXPECT_EQ(recorder["camera." + std::to_string(0x00530001) + ".frames"], source["cut.admitted"]);
}

// Camera gate's recordings in [fromUs, toUs) played back by its ID and
// exported, in a run without cameras; the frames exported.
uint64_t ExportRange(CMediaCore& core, int64_t fromUs, int64_t toUs) {
    core.Conf("media-source", "");
    core.Conf("media-export",
              "segment = 0\ncamera = 0x00530001\nfrom = " + ox::media::IsoTime(fromUs) +
                  "\nto = " + ox::media::IsoTime(toUs) + "\n");
    core.Start();
    EXPECT_TRUE(core.WaitFor("media export: playback ended: complete")) << core.Output();
    EXPECT_EQ(core.Stop(), 0);
    auto exported = core.Stats("media-export");
    return exported["files"] == "1" ? std::stoull(exported["frames"]) : 0;
}

// Killed after a closed segment, the recovered one takes the camera ID from
// the catalogue; killed in the first segment, from the camera's stream when
// it comes back. Either way playback by the ID finds it.
TEST(MediaResilience, ASegmentCutShortBySigkillIsReadUpToItsLastFragmentAndRecovered) {
    struct Case {
        const char* name;
        int segmentSeconds;
        bool closedBefore; // a closed segment in the catalogue at the kill
    };
    const Case cases[] = {{"after a closed segment", 3, true}, {"in the first segment", 30, false}};
    constexpr uint32_t kGate = 0x00530001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vdztest::TempDir dir;
        fs::path clip = dir / "clip.mp4";
        ASSERT_TRUE(MakeClip(clip, kH264, 8));
        CMediaCore core(dir.path() / "core");
        const std::string source = "cameras = gate\ngate.url = " + clip.string() + "\n";
        core.Conf("media-source", source);
        core.Conf("media-recorder", "segment_seconds = " + std::to_string(c.segmentSeconds) + "\n");
        core.Conf("media-export", "segment = 0\n");
        core.Start();
        if (c.closedBefore)
            ASSERT_TRUE(core.WaitFor("media recorder: segment", 1, 30s)) << core.Output();
        else
            ASSERT_TRUE(core.WaitFor("camera gate: streaming", 1, 30s)) << core.Output();
        std::this_thread::sleep_for(2500ms); // two fragments into the segment
        core.Kill();

        const size_t closed = c.closedBefore ? 1 : 0;
        auto docs = core.Catalogue("gate");
        ASSERT_EQ(docs.size(), closed);
        fs::path open;
        for (const auto& entry : fs::directory_iterator(core.Dir() / "recordings" / "gate"))
            if (entry.path().extension() == ".mp4" &&
                (docs.empty() || entry.path().filename() != docs[0].file))
                open = entry.path();
        ASSERT_FALSE(open.empty()) << "no segment was open at the kill";
        int status = -1;
        RunProgram({"ffprobe", "-v", "error", "-i", open.string()}, &status);
        EXPECT_EQ(status, 0);
        Probe seg = ProbeFile(open);
        ASSERT_TRUE(seg.ok);
        ASSERT_GE(seg.packets.size(), 25u);
        EXPECT_TRUE(seg.packets.front().key);
        EXPECT_EQ(seg.packets.size() % 25, 0u) << "only whole fragments (one per key frame)";

        // The next start takes the cut segment into the catalogue.
        core.Conf("media-source", c.closedBefore ? "" : source);
        core.Start();
        ASSERT_TRUE(core.WaitFor("media recorder: recovered")) << core.Output();
        if (!c.closedBefore) {
            ASSERT_TRUE(core.WaitFor("media recorder: 1 segments recovered in " +
                                     (core.Dir() / "recordings" / "gate").string() +
                                     " catalogued as camera " + std::to_string(kGate)))
                << core.Output();
        }
        ASSERT_EQ(core.Stop(), 0);
        docs = core.Catalogue("gate");
        ASSERT_GT(docs.size(), closed);
        const ox::media::SegmentDoc cut = docs[closed];
        EXPECT_EQ(cut.file, open.filename().string());
        EXPECT_EQ(cut.frames, seg.packets.size());
        EXPECT_EQ(cut.bytes, fs::file_size(open));
        EXPECT_NEAR((cut.endUs - cut.startUs) / 1e6, seg.End() - seg.Start(), 0.002);
        for (const auto& doc : docs)
            EXPECT_EQ(doc.camera, kGate) << doc.file;

        // From within its first second to its end: the whole cut segment.
        EXPECT_EQ(ExportRange(core, cut.startUs + 100000, cut.endUs), seg.packets.size());
    }
}

TEST(MediaResilience, ASmallQuotaKeepsTheNewestSegmentsAndLogsEveryDeletion) {
    vdztest::TempDir dir;
    fs::path clip = dir / "clip.mp4";
    ASSERT_TRUE(MakeClip(clip, kH264, 7));
    CMediaCore core(dir.path() / "core");
    const uint64_t quota = 150000;
    core.Conf("media-source", "cameras = yard\nyard.url = " + clip.string() + "\n");
    core.Conf("media-recorder", "segment_seconds = 1\nquota_bytes = " + std::to_string(quota) +
                                    "\nmin_free_bytes = 0\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera yard: end of", 1, 30s)) << core.Output();
    ASSERT_EQ(core.Stop(), 0);

    auto recorder = core.Stats("media-recorder");
    auto docs = core.Catalogue("yard");
    const int deleted = core.Count("to stay under the quota of 150000 bytes");
    EXPECT_GE(deleted, 2) << core.Output();
    EXPECT_EQ(recorder["deleted"], std::to_string(deleted));
    EXPECT_EQ(std::stoull(recorder["segments"]), docs.size() + uint64_t(deleted));
    // What is left: the catalogue's files, the newest ones, under the quota.
    // (The last one closed at the stop, when nothing is deleted any more.)
    ASSERT_GE(docs.size(), 2u);
    uint64_t bytes = 0;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(core.Dir() / "recordings" / "yard"))
        if (entry.path().extension() == ".mp4")
            ++files, bytes += entry.file_size();
    EXPECT_EQ(files, docs.size());
    EXPECT_LE(bytes - docs.back().bytes, quota);
    for (size_t i = 1; i < docs.size(); ++i)
        EXPECT_EQ(docs[i].startUs, docs[i - 1].endUs);
    // Oldest first: every deleted segment is older than every kept one.
    const std::string& out = core.Output();
    for (size_t at = out.find("media recorder: deleted "); at != std::string::npos;
         at = out.find("media recorder: deleted ", at + 1)) {
        std::string path = out.substr(at + 24, out.find(' ', at + 24) - at - 24);
        EXPECT_LT(fs::path(path).filename().string(), docs.front().file);
        EXPECT_FALSE(fs::exists(path));
    }
}

// A playback client that keeps its replies and never gives them back holds
// the player in its paced reply: stopping the core ends it all the same.
TEST(MediaResilience, AStopEndsAPlaybackWhoseClientNeverReleasesItsReplies) {
    vdztest::TempDir dir;
    fs::path clip = dir / "clip.mp4";
    ASSERT_TRUE(MakeClip(clip, kH264, 2));
    CMediaCore core(dir.path() / "core");
    core.Conf("media-source", "cameras = shed\nshed.url = " + clip.string() + "\n");
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera shed: end of", 1, 30s)) << core.Output();
    ASSERT_EQ(core.Stop(), 0);
    ASSERT_GE(core.Catalogue("shed").size(), 2u);

    core.Conf("media-source", "");
    // One request at once: of the hoarder's two, one is answered busy.
    core.Conf("media-playback", "max_playbacks = 1\n");
    vdztest::InstallFixture("fx_media_hoarder", core.Dir(), "hoarder.so");
    core.Start();
    ASSERT_TRUE(core.WaitFor("hoarder: keeps the first reply")) << core.Output();
    ASSERT_TRUE(core.WaitFor("hoarder: told busy")) << core.Output();
    std::this_thread::sleep_for(300ms); // the player waits in its next reply
    EXPECT_EQ(core.Stop(), 0) << core.Output();
    EXPECT_EQ(core.Count("hoarder: got a reply"), 0) << core.Output();
    EXPECT_EQ(core.Count("hoarder: told busy"), 1) << core.Output();
}

// Cameras that would block where nothing interrupts: a FIFO given as a
// file, and one opened as a device (a forced format), which blocks in
// open(2) until a writer comes. The first is refused with one line; the
// second holds neither the other camera nor the stop: it is left behind
// (named in the log as the plugin closes), and the core ends within a few
// seconds.
TEST(MediaResilience, NothingHoldsTheStop) {
    vdztest::TempDir dir;
    const fs::path fifo = dir / "fifo", device = dir / "device", clip = dir / "clip.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    ASSERT_TRUE(MakeClip(clip, kH264, 2));
    CMediaCore core(dir.path() / "core");
    core.Conf("media-source", "cameras = fifo,device,clip\nfifo.url = " + fifo.string() +
                                  "\nfifo.retry_min_ms = 100\nfifo.retry_max_ms = 200\n"
                                  "device.url = " +
                                  device.string() +
                                  "\ndevice.format = h264\nclip.url = " + clip.string() + "\n");
    core.Conf("media-recorder", "segment_seconds = 1\n");
    core.Conf("media-export", "segment = 0\n");
    core.Start();
    ASSERT_TRUE(core.WaitFor("camera clip: end of", 1, 30s)) << core.Output();
    ASSERT_TRUE(
        core.WaitFor("camera fifo: cannot open " + fifo.string() + ": it is no regular file"))
        << core.Output();
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(core.Stop(), 0) << core.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);
    EXPECT_EQ(core.Count("camera fifo: cannot open"), 1) << core.Output();
    auto source = core.Stats("media-source");
    EXPECT_EQ(source["device.left_behind"], "1");
    EXPECT_EQ(source.count("clip.left_behind"), 0u);
    EXPECT_EQ(source.count("fifo.left_behind"), 0u);
    EXPECT_EQ(CheckSegments(core, "clip"), 50u);
}

} // namespace
