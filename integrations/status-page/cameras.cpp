// The cameras of the status page.
#include "cameras.h"

#include "catalogue.h"
#include "json.h"
#include "keyframe.h"
#include "vudezova-media.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <cJSON.h>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ox::integ {

namespace {
// Keeps one record per camera, fed by bus events, and turns it into pictures, segment lists and
// JSON. OnEvent sorts the events: parameters and documents update the record at once, while a key
// frame or a changed catalogue is only noted in it. Work later takes the noted jobs under the
// lock, decodes and reads without it, and locks again to store each result. Readers get copies
// made under the same lock. m_Version grows with documents, changed parameters and finished jobs,
// but not with packet counts.
constexpr size_t kMaxCameras = 64;
constexpr size_t kMaxSegments = 200;    // per camera, the latest: the time line stays readable
constexpr size_t kMaxPacket = 8u << 20; // a key frame larger than this is not shown
constexpr size_t kMaxExtradata = 1u << 16;
constexpr size_t kMaxText = 64;

int AvCodec(uint32_t codec) {
    switch (codec) {
    case VDZ_CODEC_H264: return AV_CODEC_ID_H264;
    case VDZ_CODEC_H265: return AV_CODEC_ID_HEVC;
    case VDZ_CODEC_MJPEG: return AV_CODEC_ID_MJPEG;
    case VDZ_CODEC_MPEG4: return AV_CODEC_ID_MPEG4;
    }
    return AV_CODEC_ID_NONE;
}

const char* CodecName(uint32_t codec) {
    switch (codec) {
    case VDZ_CODEC_H264: return "h264";
    case VDZ_CODEC_H265: return "hevc";
    case VDZ_CODEC_MJPEG: return "mjpeg";
    case VDZ_CODEC_MPEG4: return "mpeg4";
    }
    return "";
}

struct JsonFree {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// A missing key or a value of another type gives an empty string; a longer text is cut to kMaxText
// bytes.
std::string Text(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    const char* s = cJSON_IsString(v) ? v->valuestring : nullptr;
    return s ? std::string(s).substr(0, kMaxText) : std::string();
}
// Zero stands for missing, negative, too large or not a number, so callers can treat 0 as no
// value. The upper bound lets them cast to uint64_t without overflow: {"camera":1e30} reads as 0.
double Number(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble < 1e15 ? v->valuedouble : 0;
}

// A segment file name as the recorder writes it: a plain name, no way up.
bool PlainName(const std::string& name) {
    return !name.empty() && name.size() < 256 && name[0] != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Adds a segment at the end and drops the first when there is one too many, so the 201st entry
// pushes out the first. A name that isn't plain is left out here, since SegmentFile later joins it
// to the directory.
void Keep(std::vector<SegmentEntry>& segments, const media::SegmentDoc& d) {
    if (!PlainName(d.file))
        return;
    segments.push_back(SegmentEntry{d.startUs, d.endUs, d.frames, d.bytes, d.file});
    if (segments.size() > kMaxSegments)
        segments.erase(segments.begin());
}
} // namespace

// Creates the record when the id is new, so callers check kMaxCameras first.
CCameras::Camera& CCameras::Get(uint32_t id) {
    Camera& c = m_Cameras[id];
    c.info.id = id;
    return c;
}

bool CCameras::OnEvent(const _EventFields& e, int64_t nowMs) {
    const std::string_view payload =
        e.data && e.length ? std::string_view(static_cast<const char*>(e.data), e.length)
                           : std::string_view();
    if ((e.classes & EVT_VIDEO) && e.type == VDZ_MEDIA_TYPE_PARAMS) {
        OnParams(e.sourceId, payload);
        return true;
    }
    if ((e.classes & EVT_SUB4) && e.type == VDZ_MEDIA_TYPE_CAMERA) {
        OnCameraDocument(payload);
        return true;
    }
    if ((e.classes & EVT_SUB4) && e.type == VDZ_MEDIA_TYPE_SEGMENT) {
        OnSegmentDocument(payload);
        return true;
    }
    if (!(e.classes & EVT_VIDEO) || e.type != VDZ_MEDIA_TYPE_PACKET)
        return false;
    _MediaPacketDetail d;
    // If the detail can't be read, key is false. What reads d further down comes after the return
    // for !key.
    const bool key = vdz_media_get_packet(&e.detail, &d) && d.keyFrame == 1;
    CMutexLock lock(m_Mutex);
    auto it = m_Cameras.find(e.sourceId);
    if (it == m_Cameras.end())
        return true;
    // Counted before the copy is decided, so packets that are not copied show up in the metrics
    // too.
    ++it->second.info.busPackets;
    it->second.info.busBytes += e.length;
    if (key)
        it->second.info.keyFrameMs = nowMs;
    // Only a camera whose parameters came, and only every few seconds: one
    // copy of a key frame now and then is all the bus thread pays.
    if (!key || payload.empty() || payload.size() > kMaxPacket || nowMs < it->second.nextCopyMs ||
        !it->second.pendingPacket.empty())
        return true;
    Camera& c = it->second;
    c.pendingPacket.assign(payload);
    // Parameters of another generation describe a different stream, so the frame then goes without
    // extradata rather than with the wrong one.
    c.pendingExtradata = c.generation == d.generation ? c.extradata : std::string();
    c.pendingCodecId = AvCodec(d.codec);
    // With the default of 3000 ms, a frame copied at 1000 keeps later ones out until 4000.
    c.nextCopyMs = nowMs + m_PictureEveryMs;
    return true;
}

void CCameras::OnParams(uint32_t id, std::string_view payload) {
    _MediaParams p;
    if (payload.size() < sizeof p)
        return;
    // Copied out because the payload is raw bytes with no promised alignment for the struct.
    std::memcpy(&p, payload.data(), sizeof p);
    // The subtraction can't wrap, as a payload shorter than the struct has already been turned
    // away.
    if (p.size < sizeof p || p.version != VDZ_MEDIA_VERSION || p.extradataLength > kMaxExtradata ||
        p.extradataLength > payload.size() - sizeof p)
        return;
    CMutexLock lock(m_Mutex);
    // A full table still takes updates for the cameras it knows; only new ones are dropped.
    if (!m_Cameras.count(id) && m_Cameras.size() >= kMaxCameras)
        return;
    Camera& c = Get(id);
    const std::string extradata(payload.substr(sizeof p, p.extradataLength));
    // Worked out before the fields are overwritten below, so that parameters repeated unchanged
    // for a known codec don't raise m_Version.
    const bool changed = c.generation != p.generation || c.extradata != extradata ||
                         c.info.width != p.width || c.info.height != p.height ||
                         c.info.codec.empty();
    c.generation = p.generation;
    c.extradata = extradata;
    c.codecId = AvCodec(p.codec);
    c.info.codec = CodecName(p.codec);
    c.info.width = p.width;
    c.info.height = p.height;
    // The array may arrive full with no terminator, and it is read as a C string next.
    p.name[sizeof p.name - 1] = '\0';
    // The name from a camera document takes precedence; this one only fills a gap.
    if (c.info.name.empty())
        c.info.name = p.name;
    if (changed)
        ++m_Version;
}

void CCameras::OnCameraDocument(std::string_view text) {
    Json doc(cJSON_ParseWithLength(text.data(), text.size()));
    if (!doc || !cJSON_IsObject(doc.get()))
        return;
    const double id = Number(doc.get(), "camera");
    if (id <= 0 || id > UINT32_MAX)
        return;
    CMutexLock lock(m_Mutex);
    if (!m_Cameras.count(uint32_t(id)) && m_Cameras.size() >= kMaxCameras)
        return;
    Camera& c = Get(uint32_t(id));
    c.info.name = Text(doc.get(), "name");
    const std::string state = Text(doc.get(), "state");
    // Needs the old state, so it stands before the assignment. Streaming to retrying counts one;
    // retrying to connecting adds none.
    if (c.info.state == "streaming" && (state == "connecting" || state == "retrying"))
        ++c.info.reconnects;
    c.info.state = state;
    if (std::string codec = Text(doc.get(), "codec"); !codec.empty())
        c.info.codec = codec;
    // Zero means the document gave no width, and the one already known stays.
    if (double w = Number(doc.get(), "width"))
        c.info.width = uint32_t(std::min(w, 65535.0));
    if (double h = Number(doc.get(), "height"))
        c.info.height = uint32_t(std::min(h, 65535.0));
    c.info.frames = uint64_t(Number(doc.get(), "frames"));
    c.info.refused = uint64_t(Number(doc.get(), "refused"));
    ++m_Version;
}

void CCameras::OnSegmentDocument(std::string_view text) {
    media::SegmentDoc d;
    if (text.size() > 4096 || !media::FromJson(std::string(text), d) || d.camera == 0)
        return;
    RecorderInfo r;
    Json doc(cJSON_ParseWithLength(text.data(), text.size()));
    if (const cJSON* o = cJSON_GetObjectItemCaseSensitive(doc.get(), "recorder");
        cJSON_IsObject(o)) {
        r.bKnown = true;
        r.deletedForQuota = uint64_t(Number(o, "deletedForQuota"));
        r.deletedForFreeSpace = uint64_t(Number(o, "deletedForFreeSpace"));
        r.writeErrors = uint64_t(Number(o, "writeErrors"));
        r.queueBytes = uint64_t(Number(o, "queueBytes"));
    }
    CMutexLock lock(m_Mutex);
    // Stored before the camera limit is checked, because the counts belong to the recorder and not
    // to this camera. A document without them leaves the last ones in place.
    if (r.bKnown)
        m_Recorder = r;
    if (!m_Cameras.count(d.camera) && m_Cameras.size() >= kMaxCameras)
        return;
    Camera& c = Get(d.camera);
    if (c.info.name.empty())
        c.info.name = d.name.substr(0, kMaxText);
    // The catalogue is the whole story (the recorder deletes old segments
    // and rewrites it): read it again off the bus thread.
    c.dir = d.dir;
    c.info.recordingDir = d.dir;
    ++c.info.segmentsWritten;
    c.info.bytesWritten += d.bytes;
    c.catalogueDirty = true;
    // Shows the new segment at once; Work later replaces the list with the catalogue's.
    Keep(c.info.segments, d);
    ++m_Version;
}

bool CCameras::Work(int64_t nowMs) {
    struct Job {
        uint32_t id;
        int codecId;
        std::string extradata, packet, dir;
        bool picture, catalogue;
    };
    std::vector<Job> jobs;
    {
        CMutexLock lock(m_Mutex);
        for (auto& [id, c] : m_Cameras) {
            if (c.pendingPacket.empty() && !c.catalogueDirty)
                continue;
            Job j{id,
                  c.pendingCodecId,
                  std::move(c.pendingExtradata),
                  std::move(c.pendingPacket),
                  c.dir,
                  false,
                  c.catalogueDirty};
            j.picture = !j.packet.empty();
            // A moved-from string has no guaranteed content, and OnEvent takes an empty
            // pendingPacket as room for the next frame.
            c.pendingPacket.clear();
            c.pendingExtradata.clear();
            // Cleared before the catalogue is read: a segment document that arrives during the
            // read sets it again, and the next Work reads once more.
            c.catalogueDirty = false;
            jobs.push_back(std::move(j));
        }
    }
    for (Job& j : jobs) {
        KeyFramePicture picture;
        std::string error;
        const bool made = j.picture && KeyFrameToJpeg(j.codecId, j.extradata, j.packet,
                                                      m_PictureWidth, picture, error);
        std::vector<SegmentEntry> segments;
        // Keep applies its limit here too, so a long catalogue leaves its last 200 entries.
        if (j.catalogue && !j.dir.empty())
            for (const media::SegmentDoc& d : media::ReadCatalogue(j.dir))
                Keep(segments, d);
        CMutexLock lock(m_Mutex);
        // Records are never removed, so the id taken above is still there.
        Camera& c = m_Cameras[j.id];
        if (made) {
            c.jpeg = std::move(picture.jpeg);
            c.info.pictureMs = nowMs;
            c.info.pictureError.clear();
        } else if (j.picture) {
            // The old picture and its time stay, with the reason for the failure beside them.
            c.info.pictureError = error.substr(0, 200);
        }
        // If a document has named another directory meanwhile, this list is dropped: SegmentFile
        // joins the names to c.dir, and the two must match.
        if (j.catalogue && !j.dir.empty() && j.dir == c.dir)
            c.info.segments = std::move(segments);
        ++m_Version;
    }
    return !jobs.empty();
}

// The cameras come out in order of their id, the order of the map.
std::vector<CameraInfo> CCameras::Snapshot() const {
    CMutexLock lock(m_Mutex);
    std::vector<CameraInfo> out;
    for (const auto& [id, c] : m_Cameras)
        out.push_back(c.info);
    return out;
}

RecorderInfo CCameras::Recorder() const {
    CMutexLock lock(m_Mutex);
    return m_Recorder;
}

uint64_t CCameras::Version() const {
    CMutexLock lock(m_Mutex);
    return m_Version;
}

bool CCameras::Picture(uint32_t id, std::string& jpeg) const {
    CMutexLock lock(m_Mutex);
    auto it = m_Cameras.find(id);
    if (it == m_Cameras.end() || it->second.jpeg.empty())
        return false;
    jpeg = it->second.jpeg;
    return true;
}

// With three segments the last valid index is 2. Name and directory are read under one lock, so
// they belong together.
bool CCameras::SegmentFile(uint32_t id, size_t index, std::string& path, std::string& name) const {
    CMutexLock lock(m_Mutex);
    auto it = m_Cameras.find(id);
    if (it == m_Cameras.end() || it->second.dir.empty() || index >= it->second.info.segments.size())
        return false;
    name = it->second.info.segments[index].file;
    path = it->second.dir + "/" + name;
    return true;
}

std::string CamerasJson(const std::vector<CameraInfo>& cameras) {
    std::string j = "[";
    for (size_t i = 0; i < cameras.size(); ++i) {
        const CameraInfo& c = cameras[i];
        char id[16];
        // Eight hex digits with leading zeros: 65537 becomes 0x00010001. Its ten characters and
        // the terminator fit in the 16.
        std::snprintf(id, sizeof id, "0x%08x", c.id);
        j += i ? "," : "";
        j += "{\"id\":" + JsonString(id) + ",\"name\":" + JsonString(c.name) +
             ",\"state\":" + JsonString(c.state) + ",\"codec\":" + JsonString(c.codec) +
             ",\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) +
             ",\"frames\":" + std::to_string(c.frames) +
             ",\"refused\":" + std::to_string(c.refused) +
             ",\"pictureMs\":" + std::to_string(c.pictureMs) +
             ",\"pictureError\":" + JsonString(c.pictureError) + ",\"segments\":[";
        for (size_t k = 0; k < c.segments.size(); ++k) {
            const SegmentEntry& s = c.segments[k];
            j += k ? "," : "";
            // Microseconds become milliseconds: 1766088900000000 is written as 1766088900000.
            j += "{\"start\":" + std::to_string(s.startUs / 1000) +
                 ",\"end\":" + std::to_string(s.endUs / 1000) +
                 ",\"frames\":" + std::to_string(s.frames) +
                 ",\"bytes\":" + std::to_string(s.bytes) + ",\"file\":" + JsonString(s.file) + "}";
        }
        j += "]}";
    }
    return j + "]";
}

} // namespace ox::integ
