// Segments, catalogues, retention and a full disk, and events mode's hold,
// on the writer thread.
#include "recorder.h"

#include "motiondoc.h"
#include "segmentreader.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace ox::media {

CRecorder::CRecorder(RecorderSettings settings, PostFn post, LogFn log,
                     CRetention::FreeBytesFn freeBytes, CByteSink* sink)
    : m_Settings(std::move(settings)), m_Post(std::move(post)), m_Log(std::move(log)),
      m_pSink(sink),
      m_Retention(m_Settings.directory, m_Settings.quotaBytes, m_Settings.minFreeBytes,
                  std::move(freeBytes), m_Log, m_Settings.policy) {}

CRecorder::~CRecorder() { Finish(); }

bool CRecorder::Startup() {
    std::error_code ec;
    if (fs::create_directories(m_Settings.directory, ec))
        ::chmod(m_Settings.directory.c_str(), kRecordingDirMode);
    if (!fs::is_directory(m_Settings.directory, ec)) {
        m_Log("cannot create " + m_Settings.directory + ": " + ec.message());
        return false;
    }
    // Without a trailing slash: camera directories are matched as text.
    fs::path root = fs::absolute(m_Settings.directory, ec).lexically_normal();
    if (!root.has_filename() && root.has_relative_path())
        root = root.parent_path();
    m_Settings.directory = root.string();
    std::vector<std::pair<std::string, std::string>> dirs;
    for (const auto& entry : fs::directory_iterator(m_Settings.directory, ec))
        if (entry.is_directory(ec) && ValidCameraName(entry.path().filename().string()))
            dirs.emplace_back(entry.path().string(), entry.path().filename().string());
    for (const auto& [dir, name] : dirs)
        Recover(dir, name);
    m_Retention.Enforce(0);
    return true;
}

// Reads a camera's catalogue, drops entries whose file is gone and adds the
// segment files it lacks (a crash ends recording before the catalogue line).
// A catalogue refused unread is set aside, not overwritten, and made anew
// from the segment files. Playback finds segments by camera ID, which the
// files do not hold: recovered entries take it from the catalogue's
// surviving entries, else from the camera's stream when it comes.
void CRecorder::Recover(const std::string& dir, const std::string& name) {
    CatalogueIssues issues;
    std::vector<SegmentDoc> docs = ReadCatalogue(dir, &issues, m_Log);
    if (issues.refused) {
        const std::string path = dir + "/" VDZ_MEDIA_CATALOGUE, aside = path + ".refused";
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            m_Log("cannot set " + path + " aside: " + strerror(errno) + "; the segments in " + dir +
                  " are left as they are");
            return;
        }
        m_Log("set " + path + " aside as " + aside + "; the catalogue is made anew");
    }
    bool changed = issues.bad > 0 || issues.refused;
    std::set<std::string> known;
    std::vector<SegmentDoc> kept;
    uint32_t camera = 0; // 0: no source has it (source IDs start at 1)
    // The catalogue's order is the recording order; its sizes are only
    // claims: each entry is counted as its file stands, and only a regular
    // file of the recorder's own naming counts at all.
    for (SegmentDoc& d : docs) {
        d.dir = dir;
        struct stat st;
        if (known.count(d.file) || !SegmentFileName(name, d.file) ||
            ::lstat((dir + "/" + d.file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            changed = true;
            continue;
        }
        changed |= d.bytes != uint64_t(st.st_size);
        d.bytes = uint64_t(st.st_size);
        known.insert(d.file);
        if (d.camera != 0)
            camera = d.camera;
        kept.push_back(d);
    }
    // Segments a crash left out of the catalogue came after what it lists.
    std::vector<SegmentDoc> recovered;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string file = entry.path().filename().string();
        SegmentDoc d;
        if (known.count(file) || !SegmentFileStart(name, file, d.startUs) ||
            !entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        CSegmentReader::Summary summary;
        std::string error;
        if (!CSegmentReader::Probe(entry.path().string(), summary, error)) {
            m_Log("removing " + entry.path().string() + ", which holds no readable frame (" +
                  error + ")");
            fs::remove(entry.path(), ec);
            continue;
        }
        d.camera = camera;
        d.name = name;
        d.endUs = d.startUs + summary.durationUs;
        d.frames = summary.frames;
        d.bytes = uint64_t(fs::file_size(entry.path(), ec));
        d.file = file;
        d.dir = dir;
        m_Log("recovered " + entry.path().string() + ": " + std::to_string(d.frames) +
              " frames readable");
        recovered.push_back(d);
        changed = true;
    }
    std::sort(recovered.begin(), recovered.end(),
              [](const SegmentDoc& a, const SegmentDoc& b) { return a.file < b.file; });
    kept.insert(kept.end(), recovered.begin(), recovered.end());
    bool unidentified = false;
    for (SegmentDoc& d : kept) {
        if (d.camera == 0 && camera != 0) {
            d.camera = camera;
            changed = true;
        }
        unidentified |= d.camera == 0;
    }
    if (unidentified) {
        m_Unidentified.insert(dir);
        m_Log("the camera ID of the segments recovered in " + dir +
              " is not known: they are given it when the camera's stream comes");
    }
    if (changed && !RewriteCatalogue(dir, kept))
        m_Log("cannot rewrite the catalogue in " + dir + ": " + strerror(errno));
    for (const SegmentDoc& d : kept)
        m_Retention.Add(d);
}

void CRecorder::Identify(const Camera& c) {
    // Erased first, so the work is done once per directory. Nothing may be left to identify if
    // retention has deleted those segments since, and then nothing is logged.
    m_Unidentified.erase(c.dir);
    const size_t given = m_Retention.Identify(c.dir, c.id);
    if (given > 0)
        m_Log(std::to_string(given) + " segments recovered in " + c.dir + " catalogued as camera " +
              std::to_string(c.id));
}

// The name is settled by a camera's first parameters; later ones find the entry and their name is
// not used. With an invalid name, ID 0x00530001 becomes "camera-00530001". The reference stays
// valid as cameras are added, since std::map does not move its elements.
CRecorder::Camera& CRecorder::CameraFor(uint32_t id, const std::string& name) {
    auto it = m_Cameras.find(id);
    if (it != m_Cameras.end())
        return it->second;
    Camera& c = m_Cameras[id];
    c.id = id;
    char fallback[24];
    snprintf(fallback, sizeof fallback, "camera-%08x", id);
    c.name = ValidCameraName(name) ? name : fallback;
    c.dir = m_Settings.directory + "/" + c.name;
    return c;
}

bool CRecorder::Handle(const KeptEvent& e) {
    if ((e.classes & EVT_SUB4) && e.type == VDZ_MEDIA_TYPE_MOTION) {
        OnMotion(e);
        return false;
    }
    if (!(e.classes & EVT_VIDEO))
        return false;
    if (e.type == VDZ_MEDIA_TYPE_PARAMS) {
        StreamParams p;
        if (!DecodeParams(e.data, e.length, p))
            return false;
        Camera& c = CameraFor(e.sourceId, p.name);
        if (m_Unidentified.count(c.dir))
            Identify(c);
        OnParams(c, e);
    } else if (e.type == VDZ_MEDIA_TYPE_PACKET) {
        auto it = m_Cameras.find(e.sourceId);
        if (it == m_Cameras.end()) {
            ++m_Counts.skipped; // no parameters yet
            return false;
        }
        switch (ModeOf(it->second.name)) {
        case CameraRetention::Mode::kOff: return false;
        case CameraRetention::Mode::kEvents: return OnEventsPacket(it->second, e);
        case CameraRetention::Mode::kContinuous: OnPacket(it->second, e);
        }
    } else if (e.type == VDZ_MEDIA_TYPE_AUDIO_PARAMS) {
        auto it = m_Cameras.find(e.sourceId);
        AudioParams a;
        // The open segment's track stays as it was opened; the next one
        // takes these.
        if (it != m_Cameras.end() && DecodeAudioParams(e.data, e.length, a)) {
            it->second.audio = std::move(a);
            it->second.bAudio = true;
        }
    } else if (e.type == VDZ_MEDIA_TYPE_AUDIO) {
        auto it = m_Cameras.find(e.sourceId);
        if (it != m_Cameras.end())
            OnAudio(it->second, e);
    }
    return false;
}

CameraRetention::Mode CRecorder::ModeOf(const std::string& camera) const {
    return m_Retention.Policy().For(camera).mode;
}

// The audio a new segment of the camera carries: its current generation's,
// where MP4 can carry its codec; else the video alone, said once.
const AudioParams* CRecorder::SegmentAudio(Camera& c) {
    if (!c.bAudio || c.audio.generation != c.params.generation)
        return nullptr;
    if (Mp4CarriesAudio(c.audio.codec))
        return &c.audio;
    if (!c.bAudioLogged)
        m_Log("camera " + c.name + ": its audio (" + AudioCodecName(c.audio.codec) +
              ") cannot be carried in MP4 segments: its video is recorded without it");
    c.bAudioLogged = true;
    return nullptr;
}

// Audio goes into the open segment from its first key frame's time on,
// on the segment's time line: the first packet is placed by its wall time
// after the segment's first video dts, the rest follow the camera's audio
// stamps from there, always after the last.
void CRecorder::OnAudio(Camera& c, const KeptEvent& e) {
    // Packets were dropped before this one, video perhaps: the segment ends
    // as it would at the video's next packet.
    if (e.gap && c.writer)
        CloseSegment(c, false);
    _MediaPacketDetail d;
    if (!c.writer || !c.writer->HasAudio() || e.data == nullptr || e.length == 0 ||
        e.length > VDZ_MEDIA_MAX_AUDIO_PACKET || !vdz_media_get_packet(&e.detail, &d) ||
        vdz_media_packet_media(&d) != VDZ_MEDIA_AUDIO || d.generation != c.generation ||
        d.wallUs < c.doc.startUs || c.writer->Frames() == 0)
        return;
    const AVRational base = c.audio.timeBase;
    const int64_t in = d.dts != VDZ_NO_TIMESTAMP ? d.dts : d.pts;
    constexpr int64_t kLongestAudioSeconds = 10; // a longer duration is no packet's
    const int64_t longest = av_rescale_q(kLongestAudioSeconds, AVRational{1, 1}, base);
    int64_t step = d.duration > 0 && d.duration <= longest ? d.duration : 0;
    const int64_t duration = step;
    if (step == 0 && c.audio.frameSize > 0)
        step = av_rescale_q(c.audio.frameSize, AVRational{1, int(c.audio.sampleRate)}, base);
    step = std::max<int64_t>(1, step);
    int64_t dts = 0;
    if (c.audioLastDts == VDZ_NO_TIMESTAMP || in == VDZ_NO_TIMESTAMP) {
        int64_t sinceUs = 0;
        if (__builtin_sub_overflow(d.wallUs, c.doc.startUs, &sinceUs))
            return;
        dts = av_rescale_q(c.firstDts, c.params.timeBase, base) +
              av_rescale_q(sinceUs, AVRational{1, 1000000}, base);
        if (in != VDZ_NO_TIMESTAMP)
            c.audioOffset = dts - in;
    } else if (__builtin_add_overflow(in, c.audioOffset, &dts)) {
        dts = c.audioLastDts + step;
    }
    if (c.audioLastDts != VDZ_NO_TIMESTAMP && dts <= c.audioLastDts) {
        dts = c.audioLastDts + step;
        if (in != VDZ_NO_TIMESTAMP)
            c.audioOffset = dts - in;
    }
    if (!c.writer->WriteAudio(e.data, e.length, dts, dts, duration)) {
        if (c.writer->Refused())
            return; // that packet only: the segment goes on without it
        m_Log("segment " + c.doc.file + ": " + c.writer->Error());
        ++m_Counts.writeErrors;
        m_Counts.lost += c.writer->Frames() - c.writer->FramesFlushed();
        CloseSegment(c, true);
        return;
    }
    c.audioLastDts = dts;
}

void CRecorder::OnParams(Camera& c, const KeptEvent& e) {
    StreamParams p;
    DecodeParams(e.data, e.length, p);
    // A stream that changed its format cannot go on in the same file. A new
    // generation alone is for its packets to decide (see OnPacket).
    const bool changed = !p.SameStream(c.params) || av_cmp_q(p.timeBase, c.params.timeBase) != 0;
    if (c.writer && changed)
        CloseSegment(c, false);
    if (changed)
        LetGo(c, c.hold.size()); // held for the old format
    c.params = std::move(p);
    c.bParams = true;
}

void CRecorder::OnPacket(Camera& c, const KeptEvent& e) {
    _MediaPacketDetail d;
    if (!vdz_media_get_packet(&e.detail, &d) || e.data == nullptr || !c.bParams) {
        ++m_Counts.skipped;
        return;
    }
    const bool key = d.keyFrame == 1;
    // Packets were dropped before this one, or the stream restarted: what
    // follows belongs in a new segment from a key frame on. Where only the
    // stamps broke, the frames up to the next key frame still belong to the
    // open segment's picture: they go on in it, their stamps moved on.
    if (c.writer && d.generation != c.generation && !e.gap && !key &&
        (d.flags & VDZ_PACKET_TIMELINE) && d.generation == c.params.generation) {
        c.generation = d.generation;
        c.bRebase = true;
    }
    if (c.writer && (e.gap || d.generation != c.generation))
        CloseSegment(c, false);
    // Wall times come from the bus, so the age is taken without overflow.
    int64_t age = 0;
    const bool due = __builtin_sub_overflow(d.wallUs, c.doc.startUs, &age)
                         ? d.wallUs > c.doc.startUs
                         : age >= m_Settings.segmentSeconds * 1000000;
    if (c.writer && key && due)
        CloseSegment(c, false);
    if (!c.writer) {
        if (!key || d.generation != c.params.generation || !OpenSegment(c, d)) {
            ++m_Counts.skipped;
            return;
        }
    }
    int64_t pts = 0, dts = 0, duration = 0;
    MuxStamps(c, d, pts, dts, duration);
    if (c.writer->Frames() == 0)
        c.firstDts = dts; // where the segment's audio is placed from
    const bool written = c.writer->Write(e.data, e.length, pts, dts, duration, key);
    if (!written && c.writer->Refused()) {
        // Stamps no segment holds: the open one ends as it stands, whole,
        // and the next key frame begins another.
        m_Log("segment " + c.doc.file + ": " + c.writer->Error() + ": it ends before it");
        ++m_Counts.lost;
        CloseSegment(c, false);
        return;
    }
    if (!written) {
        const bool full = c.writer->DiskFull();
        if (full && !m_bDiskFull)
            m_Log("the disk of " + m_Settings.directory +
                  " is full: recording pauses until there is space again");
        else if (!full)
            m_Log("segment " + c.doc.file + ": " + c.writer->Error());
        m_bDiskFull = full;
        if (full)
            PauseBegins();
        ++m_Counts.writeErrors;
        m_Counts.lost += c.writer->Frames() + 1 - c.writer->FramesFlushed();
        CloseSegment(c, true);
        return;
    }
    const int64_t durationUs =
        duration > 0 ? av_rescale_q(duration, c.params.timeBase, AVRational{1, 1000000}) : 0;
    int64_t endUs = 0;
    if (__builtin_add_overflow(d.wallUs, durationUs, &endUs))
        endUs = INT64_MAX;
    c.doc.endUs = std::max(c.doc.endUs, endUs);
    c.doc.frames = c.writer->Frames();
}

namespace {
// A longer duration is no frame's.
constexpr int64_t kLongestFrameSeconds = 10;
} // namespace

// The stamps a segment's muxer takes: the camera's, moved by the segment's
// offset, and always after the last one, so no packet is refused for its
// dts. A packet without stamps, or one that went back, follows the last by
// its duration (else one frame). The duration given on is the packet's,
// or 0 when it claimed none or one no frame lasts.
void CRecorder::MuxStamps(Camera& c, const _MediaPacketDetail& d, int64_t& pts, int64_t& dts,
                          int64_t& duration) {
    const bool sane =
        d.duration > 0 &&
        d.duration <= av_rescale_q(kLongestFrameSeconds, AVRational{1, 1}, c.params.timeBase);
    duration = sane ? d.duration : 0;
    int64_t step = duration;
    if (step <= 0) {
        const AVRational rate = c.params.frameRate.num > 0 && c.params.frameRate.den > 0
                                    ? c.params.frameRate
                                    : AVRational{25, 1};
        step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), c.params.timeBase));
    }
    const bool first = c.lastDts == VDZ_NO_TIMESTAMP;
    // A camera's stamps and durations are outside input: the sums saturate,
    // never wrap.
    const auto add = [](int64_t a, int64_t b) {
        int64_t r;
        return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
    };
    const auto sub = [](int64_t a, int64_t b) {
        int64_t r;
        return __builtin_sub_overflow(a, b, &r) ? (b < 0 ? INT64_MAX : INT64_MIN) : r;
    };
    const int64_t next = first ? 0 : add(c.lastDts, step);
    int64_t in = d.dts != VDZ_NO_TIMESTAMP ? d.dts : d.pts;
    // B-frames: the distance from dts to pts stays, within a few seconds.
    int64_t reorder = 0, most = 0;
    if (__builtin_mul_overflow(step, 64, &most))
        most = INT64_MAX;
    if (d.pts == VDZ_NO_TIMESTAMP || d.dts == VDZ_NO_TIMESTAMP ||
        __builtin_sub_overflow(d.pts, d.dts, &reorder) || reorder < 0 || reorder > most)
        reorder = 0;
    // A segment keeps the camera's stamps where they are sane, else starts
    // at 0.
    constexpr int64_t kFar = int64_t(1) << 40;
    if (in != VDZ_NO_TIMESTAMP && first)
        c.offset = (in > kFar || in < -kFar) ? -in : 0;
    else if (in != VDZ_NO_TIMESTAMP && c.bRebase)
        c.offset = sub(next, in);
    c.bRebase = c.bRebase && in == VDZ_NO_TIMESTAMP;
    if (in == VDZ_NO_TIMESTAMP || __builtin_add_overflow(in, c.offset, &dts) ||
        (!first && dts <= c.lastDts)) {
        dts = next;
        if (in != VDZ_NO_TIMESTAMP)
            c.offset = sub(next, in); // later packets go on from here
    }
    pts = add(dts, reorder);
    c.lastDts = dts;
}

bool CRecorder::OpenSegment(Camera& c, const _MediaPacketDetail& d) {
    std::error_code ec;
    if (fs::create_directories(c.dir, ec))
        ::chmod(c.dir.c_str(), kRecordingDirMode);
    m_Retention.Enforce(OpenBytes());
    if (m_Retention.BelowFloor()) {
        if (!m_bDiskFull)
            m_Log("less than " + std::to_string(m_Settings.minFreeBytes) + " bytes free in " +
                  m_Settings.directory + " and nothing left to delete: recording pauses");
        m_bDiskFull = true;
        PauseBegins();
        return false;
    }
    // Retention said so, once: only pinned footage is left to delete.
    if (m_Retention.OnlyPinnedLeft()) {
        PauseBegins();
        return false;
    }
    SegmentDoc doc;
    doc.camera = c.id;
    doc.name = c.name;
    doc.startUs = d.wallUs;
    doc.endUs = d.wallUs;
    doc.dir = c.dir;
    std::string base = c.name + "-" + FileStamp(d.wallUs);
    doc.file = base + ".mp4";
    for (int n = 1; fs::exists(c.dir + "/" + doc.file, ec) && n < 100; ++n)
        doc.file = base + "-" + std::to_string(n) + ".mp4";
    auto writer = std::make_unique<CSegmentWriter>(m_pSink);
    if (!writer->Open(c.dir + "/" + doc.file, c.params, SegmentAudio(c))) {
        ++m_Counts.writeErrors;
        if (writer->DiskFull()) {
            if (!m_bDiskFull)
                m_Log("the disk of " + m_Settings.directory +
                      " is full: recording pauses until there is space again");
            m_bDiskFull = true;
            PauseBegins();
        } else {
            // A stream whose every key frame fails so would fill the log.
            uint64_t count = 0;
            if (m_OpenFailLog.Note(NowMonoUs(), count))
                m_Log("cannot start segment " + c.dir + "/" + doc.file + ": " + writer->Error() +
                      (count > 1 ? " (" + std::to_string(count) + " failures since the last line)"
                                 : std::string()));
        }
        return false;
    }
    if (m_bDiskFull || m_PausedSinceUs >= 0) {
        m_Log("recording again in " + m_Settings.directory);
        m_bDiskFull = false;
    }
    PauseEnds();
    c.writer = std::move(writer);
    c.doc = doc;
    c.generation = d.generation;
    c.lastDts = VDZ_NO_TIMESTAMP;
    c.offset = 0;
    c.bRebase = false;
    c.audioLastDts = VDZ_NO_TIMESTAMP;
    return true;
}

void CRecorder::CloseSegment(Camera& c, bool failed) {
    if (!c.writer)
        return;
    std::unique_ptr<CSegmentWriter> writer = std::move(c.writer);
    SegmentDoc doc = c.doc;
    std::string path = doc.dir + "/" + doc.file;
    if (failed) {
        writer->Abandon();
        doc.frames = writer->FramesFlushed();
    } else if (!writer->Close()) {
        ++m_Counts.writeErrors;
        m_Log("segment " + path + ": " + writer->Error());
        doc.frames = writer->FramesFlushed();
    } else {
        doc.frames = writer->Frames();
    }
    std::error_code ec;
    doc.bytes = uint64_t(fs::file_size(path, ec));
    if (ec)
        doc.bytes = writer->FileBytes();
    if (doc.frames == 0) {
        fs::remove(path, ec);
        return;
    }
    c.frames += doc.frames;
    m_Counts.frames += doc.frames;
    m_Counts.bytes += doc.bytes;
    ++m_Counts.segments;
    if (!AppendCatalogue(doc.dir, doc))
        m_Log("cannot add " + doc.file + " to the catalogue in " + doc.dir + ": " +
              strerror(errno));
    m_Log("segment " + path + " closed: " + std::to_string(doc.frames) + " frames, " +
          std::to_string(doc.bytes) + " bytes, " + IsoTime(doc.startUs) + " to " +
          IsoTime(doc.endUs));
    m_Retention.Add(doc);
    // At the end nothing is deleted: the log is closing. The next start
    // applies retention and says so.
    if (!m_bFinishing)
        m_Retention.Enforce(OpenBytes());
    m_Post(EVT_SUB4, VDZ_MEDIA_TYPE_SEGMENT, SegmentDocument(doc));
}

// The segment's catalogue entry and, for whoever shows the recorder's
// health, its counts so far: the catalogue itself never holds them.
std::string CRecorder::SegmentDocument(const SegmentDoc& doc) const {
    std::string text = ToJson(doc);
    if (text.empty() || text.back() != '}')
        return text;
    text.pop_back();
    const auto n = [](uint64_t v) { return std::to_string(v); };
    return text + ",\"recorder\":{\"deletedForQuota\":" + n(m_Retention.DeletedForQuota()) +
           ",\"deletedForFreeSpace\":" + n(m_Retention.DeletedForFloor()) +
           ",\"writeErrors\":" + n(m_Counts.writeErrors) +
           ",\"queueBytes\":" + n(m_Queued ? m_Queued() : 0) + "}}";
}

// Retention knows a segment only once it is closed, so the bytes still being written are summed
// here for its quota check.
uint64_t CRecorder::OpenBytes() const {
    uint64_t bytes = 0;
    for (const auto& [id, c] : m_Cameras)
        if (c.writer)
            bytes += c.writer->FileBytes();
    return bytes;
}

void CRecorder::Finish() {
    m_bFinishing = true;
    for (auto& [id, c] : m_Cameras) {
        CloseSegment(c, false);
        LetGo(c, c.hold.size());
    }
    m_bFinishing = false;
    if (m_PausedSinceUs >= 0) {
        PauseEnds();
        m_PausedSinceUs = ClockUs(); // still paused: counted on from here
    }
}

int64_t CRecorder::ClockUs() const {
    return m_Settings.clockUs ? m_Settings.clockUs() : NowMonoUs();
}

void CRecorder::PauseBegins() {
    if (m_PausedSinceUs < 0)
        m_PausedSinceUs = ClockUs();
}

void CRecorder::PauseEnds() {
    if (m_PausedSinceUs < 0)
        return;
    m_Counts.pausedUs += std::max<int64_t>(0, ClockUs() - m_PausedSinceUs);
    m_PausedSinceUs = -1;
}

namespace {
// The detector posts an event's start a few pictures after the picture
// that began it: the hold keeps this much more than the pre-roll.
constexpr int64_t kDetectionDelayUs = 3000000;

// Wall times are the bus's and event times a detector's: differences
// saturate, never wrap.
int64_t Minus(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r;
}
} // namespace

// Events mode: a packet is written while an event or its post-roll is
// under way, else held for the pre-roll of the next event.
bool CRecorder::OnEventsPacket(Camera& c, const KeptEvent& e) {
    _MediaPacketDetail d;
    if (!vdz_media_get_packet(&e.detail, &d) || e.data == nullptr || !c.bParams) {
        ++m_Counts.skipped;
        return false;
    }
    if (Wanted(c, d.wallUs)) {
        OnPacket(c, e);
        return false;
    }
    CloseSegment(c, false); // the post-roll is over
    return Hold(c, e, d);
}

bool CRecorder::Wanted(Camera& c, int64_t wallUs) {
    if (c.bEvent && Minus(wallUs, c.eventStartUs) > kOpenEventUs) {
        m_Log("camera " + c.name + ": the motion event from " + IsoTime(c.eventStartUs) +
              " has had no end for an hour: its recording ends");
        c.bEvent = false;
    }
    return c.bEvent || wallUs <= c.untilUs;
}

bool CRecorder::Hold(Camera& c, const KeptEvent& e, const _MediaPacketDetail& d) {
    const bool key = d.keyFrame == 1;
    // The hold is one picture from a key frame on: what broke it is let go.
    if (e.gap || (!c.hold.empty() && d.generation != c.holdGeneration))
        LetGo(c, c.hold.size());
    if (!m_Release || (c.hold.empty() && (!key || d.generation != c.params.generation))) {
        ++m_Counts.unheld;
        return false;
    }
    c.holdGeneration = d.generation;
    c.hold.push_back({e, d.wallUs, key});
    c.holdBytes += e.length;
    TrimHold(c, Minus(d.wallUs, m_Retention.Policy().For(c.name).preRollUs + kDetectionDelayUs));
    return true;
}

// Lets the oldest pictures go while the next one still starts at or before
// fromUs, and while the hold has more bytes than its bound (the last
// picture too: the hold starts again at the next key frame).
void CRecorder::TrimHold(Camera& c, int64_t fromUs) {
    for (;;) {
        size_t next = 1;
        while (next < c.hold.size() && !c.hold[next].key)
            ++next;
        const bool over = c.holdBytes > m_Settings.holdBytes;
        if (next < c.hold.size() && (c.hold[next].wallUs <= fromUs || over))
            LetGo(c, next);
        else if (over)
            LetGo(c, c.hold.size());
        else
            return;
    }
}

void CRecorder::LetGo(Camera& c, size_t count) {
    for (size_t i = 0; i < count && !c.hold.empty(); ++i) {
        c.holdBytes -= c.hold.front().e.length;
        m_Release(c.hold.front().e.data);
        c.hold.pop_front();
        ++m_Counts.unheld;
    }
}

// Writes what the hold has from the last key frame at or before fromUs on,
// and gives it back.
void CRecorder::WriteHold(Camera& c, int64_t fromUs) {
    TrimHold(c, fromUs);
    while (!c.hold.empty()) {
        const Camera::Held h = c.hold.front();
        c.hold.pop_front();
        c.holdBytes -= h.e.length;
        OnPacket(c, h.e);
        m_Release(h.e.data);
    }
}

void CRecorder::OnMotion(const KeptEvent& e) {
    MotionDoc doc;
    if (e.data == nullptr || e.length > kMaxEventLine ||
        !FromJson(std::string(static_cast<const char*>(e.data), e.length), doc))
        return;
    for (auto& [id, c] : m_Cameras) {
        // A detector on the sub-stream names the camera; on the main one, its ID.
        if ((id != doc.camera && c.name != doc.name) ||
            ModeOf(c.name) != CameraRetention::Mode::kEvents)
            continue;
        const CameraRetention& r = m_Retention.Policy().For(c.name);
        if (doc.ended) {
            c.bEvent = false;
            int64_t until = 0;
            if (__builtin_add_overflow(std::max(doc.endUs, doc.startUs), r.postRollUs, &until))
                until = INT64_MAX;
            c.untilUs = std::max(c.untilUs, until);
        } else {
            c.bEvent = true;
            c.eventStartUs = doc.startUs;
        }
        // An end whose start this recorder missed still wants its footage.
        if (!c.hold.empty() && Wanted(c, c.hold.back().wallUs))
            WriteHold(c, Minus(doc.startUs, r.preRollUs));
    }
}

std::map<uint32_t, uint64_t> CRecorder::FramesByCamera() const {
    std::map<uint32_t, uint64_t> out;
    // Frames of a segment still open are not included, as c.frames grows in CloseSegment.
    for (const auto& [id, c] : m_Cameras)
        out[id] = c.frames;
    return out;
}

} // namespace ox::media
