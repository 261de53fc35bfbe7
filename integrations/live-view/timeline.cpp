// The player's time line: recorded spans and events (see timeline.h).
#include "timeline.h"

#include "json.h"
#include "server.h"
#include "vudezova-media.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ox::live {

namespace fs = std::filesystem;

namespace {
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::round(v * 1000) / 1000);
    return text;
}

// Segments follow each other a frame apart; a gap shorter than this is
// none a time line could show.
constexpr int64_t kJoinUs = 2000000;

std::string Iso(int64_t us) { return integ::JsonString(media::IsoTime(us)); }
} // namespace

std::vector<Span> RecordedSpans(const std::vector<media::SegmentDoc>& segments, int64_t fromUs,
                                int64_t toUs, int64_t joinUs, size_t maxSpans, bool& truncated) {
    std::vector<Span> spans;
    truncated = false;
    for (const media::SegmentDoc& s : segments) {
        if (s.endUs <= fromUs || s.startUs >= toUs || s.endUs <= s.startUs)
            continue;
        if (!spans.empty() && s.startUs <= spans.back().endUs + joinUs) {
            spans.back().endUs = std::max(spans.back().endUs, s.endUs);
            ++spans.back().segments;
            continue;
        }
        if (spans.size() == maxSpans) {
            truncated = true;
            break;
        }
        spans.push_back({s.startUs, s.endUs, 1});
    }
    return spans;
}

std::vector<media::MotionDoc> ReadEvents(const std::string& dir, int64_t fromUs, int64_t toUs,
                                         size_t maxEvents, bool& truncated, bool& refused) {
    std::vector<media::MotionDoc> events;
    truncated = refused = false;
    const std::string path = dir + "/" VDZ_MEDIA_EVENTS;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return events;
    if (!fs::is_regular_file(st) || fs::file_size(path, ec) > media::kMaxEventsBytes || ec) {
        refused = true;
        return events;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        media::MotionDoc d;
        if (line.size() > media::kMaxEventLine || !media::FromJson(line, d))
            continue;
        // An end follows its start within the last few events: it replaces it.
        bool replaced = false;
        for (size_t i = events.size(); i > 0 && i + 8 > events.size() && !replaced; --i)
            if (events[i - 1].startUs == d.startUs) {
                events[i - 1] = d;
                replaced = true;
            }
        if (replaced)
            continue;
        events.push_back(d);
    }
    std::vector<media::MotionDoc> kept;
    for (media::MotionDoc& d : events)
        if (d.startUs < toUs && (!d.ended || d.endUs >= fromUs))
            kept.push_back(std::move(d));
    if (kept.size() > maxEvents) {
        truncated = true;
        kept.erase(kept.begin(), kept.end() - ptrdiff_t(maxEvents));
    }
    return kept;
}

bool SnapshotName(const std::string& file) {
    if (file.empty() || file.size() > 128 || file[0] == '.' || file.size() < 5 ||
        file.compare(file.size() - 4, 4, ".jpg") != 0)
        return false;
    return file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789._-") == std::string::npos;
}

std::string SpansJson(uint32_t camera, int64_t fromUs, int64_t toUs, int64_t nowUs,
                      const std::vector<Span>& spans, bool truncated) {
    std::string j = "{\"camera\":\"" + CameraId(camera) + "\",\"from\":" + Iso(fromUs) +
                    ",\"to\":" + Iso(toUs) + ",\"now\":" + Iso(nowUs) +
                    ",\"truncated\":" + (truncated ? "true" : "false") + ",\"spans\":[";
    for (size_t i = 0; i < spans.size(); ++i)
        j += std::string(i ? "," : "") + "{\"start\":" + Iso(spans[i].startUs) +
             ",\"end\":" + Iso(spans[i].endUs) +
             ",\"segments\":" + std::to_string(spans[i].segments) + "}";
    return j + "]}\n";
}

std::string EventsJson(uint32_t camera, int64_t fromUs, int64_t toUs, int preRollSeconds,
                       const std::vector<media::MotionDoc>& events, bool truncated) {
    const std::string id = CameraId(camera);
    std::string j = "{\"camera\":\"" + id + "\",\"from\":" + Iso(fromUs) + ",\"to\":" + Iso(toUs) +
                    ",\"preRollSeconds\":" + std::to_string(preRollSeconds) +
                    ",\"truncated\":" + (truncated ? "true" : "false") + ",\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) {
        const media::MotionDoc& e = events[i];
        const int64_t playUs = e.startUs - int64_t(preRollSeconds) * 1000000;
        j += std::string(i ? "," : "") + "{\"start\":" + Iso(e.startUs) +
             ",\"end\":" + (e.ended ? Iso(e.endUs) : "null") + ",\"score\":" + Number(e.score) +
             ",\"box\":{\"x\":" + Number(e.box.x) + ",\"y\":" + Number(e.box.y) +
             ",\"w\":" + Number(e.box.w) + ",\"h\":" + Number(e.box.h) + "},\"snapshot\":" +
             (SnapshotName(e.snapshot)
                  ? integ::JsonString("/cameras/" + id + "/events/" + e.snapshot)
                  : "null") +
             ",\"play\":" + Iso(playUs) + "}";
    }
    return j + "]}\n";
}

std::vector<Span> CTimeline::Spans(uint32_t camera, const std::string& dir, int64_t fromUs,
                                   int64_t toUs, size_t maxSpans, bool& truncated) {
    CMutexLock lock(m_Mutex);
    auto it = m_Cameras.find(camera);
    if (it == m_Cameras.end() || it->second.dir != dir) {
        if (it == m_Cameras.end() && m_Cameras.size() >= m_MaxCameras)
            return RecordedSpans(media::ReadCatalogue(dir), fromUs, toUs, kJoinUs, maxSpans,
                                 truncated);
        it = m_Cameras.insert_or_assign(camera, Followed{dir, {}, {}}).first;
    }
    Followed& f = it->second;
    bool fromStart = false;
    std::vector<media::SegmentDoc> added = media::ReadCatalogueSince(dir, f.cursor, fromStart);
    if (fromStart)
        f.docs.clear();
    f.docs.insert(f.docs.end(), std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
    return RecordedSpans(f.docs, fromUs, toUs, kJoinUs, maxSpans, truncated);
}

} // namespace ox::live
