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
#include <sys/stat.h>

namespace ox::live {

namespace fs = std::filesystem;

namespace {
std::string Number(double v) {
    char text[32];
    // Rounding first sends an exact half away from zero: 0.0625 becomes 62.5, then 63, and prints
    // as 0.063. The fixed three decimals keep exponents out of the JSON.
    std::snprintf(text, sizeof text, "%.3f", std::round(v * 1000) / 1000);
    return text;
}

// Segments follow each other a frame apart; a gap shorter than this is
// none a time line could show.
constexpr int64_t kJoinUs = 2000000;
// What one time line answer may return.
constexpr size_t kMaxSpans = 10000;
constexpr size_t kMaxEvents = 2000;

// The text comes back already quoted, so callers splice it in without quotes of their own.
std::string Iso(int64_t us) { return integ::JsonString(media::IsoTime(us)); }
} // namespace

std::vector<media::MotionDoc> ReadEvents(const std::string& dir, int64_t fromUs, int64_t toUs,
                                         size_t maxEvents, bool& truncated, bool& refused) {
    truncated = false;
    // A refused catalogue reads as an empty list, so the caller must look at `refused` to tell it
    // from a window without events.
    return EventsIn(ReadAllEvents(dir, refused), fromUs, toUs, maxEvents, truncated);
}

std::vector<media::MotionDoc> ReadAllEvents(const std::string& dir, bool& refused) {
    std::vector<media::MotionDoc> events;
    refused = false;
    const std::string path = dir + "/" VDZ_MEDIA_EVENTS;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A catalogue that is not there, or whose status can't be had, counts as no events and not as
    // a refusal.
    if (ec || !fs::exists(st))
        return events;
    // file_size gives the largest possible value when it fails, so a failure is refused as well,
    // as is anything but a regular file. The bound is checked before a line is read, since every
    // event is held in memory.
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
        // Looks back over the last eight events at most, newest first: with 20 held, i runs from
        // 20 down to 13. The start time is the key, so a later line with the same start further
        // back than that becomes an event of its own.
        for (size_t i = events.size(); i > 0 && i + 8 > events.size() && !replaced; --i)
            if (events[i - 1].startUs == d.startUs) {
                // The whole document is replaced but keeps its place, so the list stays in the
                // order in which events first appeared.
                events[i - 1] = d;
                replaced = true;
            }
        if (replaced)
            continue;
        events.push_back(d);
    }
    return events;
}

std::vector<media::MotionDoc> EventsIn(const std::vector<media::MotionDoc>& events, int64_t fromUs,
                                       int64_t toUs, size_t maxEvents, bool& truncated) {
    std::vector<media::MotionDoc> kept;
    truncated = false;
    // An event that ended exactly at fromUs is kept, while RecordedSpans drops a segment ending
    // there. One not ended passes whatever its endUs holds.
    for (const media::MotionDoc& d : events)
        if (d.startUs < toUs && (!d.ended || d.endUs >= fromUs))
            kept.push_back(d);
    if (kept.size() > maxEvents) {
        truncated = true;
        // Cuts from the front, which is the oldest end as long as the catalogue is in time order:
        // three kept with a bound of two lose the first.
        kept.erase(kept.begin(), kept.end() - ptrdiff_t(maxEvents));
    }
    return kept;
}

bool SnapshotName(const std::string& file) {
    // The length test must come before the compare: with fewer than four characters, size() - 4
    // would wrap round and compare would throw. The shortest name accepted is one character and
    // the suffix, such as a.jpg.
    if (file.empty() || file.size() > 128 || file[0] == '.' || file.size() < 5 ||
        file.compare(file.size() - 4, 4, ".jpg") != 0)
        return false;
    // No slash, quote or space is in the set, so the name stays one path component when EventsJson
    // appends it to the camera's events path.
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
        // Widened before multiplying, as a pre-roll of 2148 seconds or more would overflow a
        // 32-bit int in microseconds. With 5 seconds, play is 5000000 before the start, which may
        // lie before fromUs.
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
        // With the table full, a new camera is still answered, but its whole catalogue is read on
        // each call and nothing is kept. A followed camera whose directory changed reuses its own
        // entry, so the limit does not touch it.
        if (it == m_Cameras.end() && m_Cameras.size() >= m_MaxCameras)
            return RecordedSpans(media::ReadCatalogue(dir), fromUs, toUs, kJoinUs, maxSpans,
                                 truncated);
        // A fresh entry has an empty cursor and no times, so nothing from the former directory
        // mixes with the new one.
        it = m_Cameras.insert_or_assign(camera, Followed{dir, {}, {}}).first;
    }
    Followed& f = it->second;
    bool fromStart = false;
    const std::vector<media::SegmentDoc> added =
        media::ReadCatalogueSince(dir, f.cursor, fromStart);
    // The lines just read then begin at the catalogue's start, so the times held must go before
    // they are appended, or segments would be counted twice.
    if (fromStart)
        f.times.clear();
    for (const media::SegmentDoc& d : added)
        f.times.push_back({d.startUs, d.endUs});
    return RecordedSpans(f.times, fromUs, toUs, kJoinUs, maxSpans, truncated);
}

bool CTimelineReader::Start(std::string& error, std::function<void()> hook) {
    // Joins an earlier thread first: assigning to a std::thread that is still joinable ends the
    // program. It also leaves nobody reading m_Hook while it is set.
    Stop();
    m_Hook = std::move(hook);
    CMutexLock lock(m_Mutex);
    m_bStop = false;
    try {
        // The new thread blocks on m_Mutex until Start returns, so it can't look at the state
        // before m_bRunning is set. If creation fails, m_bRunning stays false and Ask answers
        // Stopped.
        m_Thread = std::thread([this] { Run(); });
    } catch (...) {
        error = "cannot start a thread";
        return false;
    }
    m_bRunning = true;
    return true;
}

void CTimelineReader::Stop() {
    {
        CMutexLock lock(m_Mutex);
        if (!m_bRunning)
            return;
        m_bStop = true;
        // Covers the asks still queued. One already taken by Run is not in m_Asks; Run finishes it
        // and answers it before it sees m_bStop.
        for (auto& [c, asked] : m_Asks) {
            m_Answers[c] = {503, "stopping\n"};
            m_Resume(c);
        }
        m_Asks.clear();
    }
    m_Wake.NotifyAll();
    // Joined with the lock released, because Run needs it to store its last answer and to see
    // m_bStop.
    m_Thread.join();
    CMutexLock lock(m_Mutex);
    m_bRunning = false;
}

CTimelineReader::Queued CTimelineReader::Ask(void* connection, Asked asked) {
    CMutexLock lock(m_Mutex);
    if (m_bStop || !m_bRunning)
        return Queued::Stopped;
    // The ask being read counts too: one in reading and seven queued make eight, and the next is
    // Busy.
    if (m_Asks.size() + m_Reading >= kMaxWaiting)
        return Queued::Busy;
    m_Asks.emplace_back(connection, std::move(asked));
    // Suspended before the lock is released, so the reader can't resume the connection ahead of
    // its suspension.
    m_Suspend(connection);
    m_Wake.NotifyOne();
    return Queued::Yes;
}

bool CTimelineReader::Take(void* connection, Answer& answer) {
    CMutexLock lock(m_Mutex);
    auto it = m_Answers.find(connection);
    if (it == m_Answers.end())
        return false;
    answer = std::move(it->second);
    m_Answers.erase(it);
    return true;
}

void CTimelineReader::Forget(void* connection) {
    CMutexLock lock(m_Mutex);
    m_Answers.erase(connection);
}

void CTimelineReader::Run() {
    for (;;) {
        void* connection = nullptr;
        Asked asked;
        {
            CMutexLock lock(m_Mutex);
            // Tested in a loop because a wait may end with neither an ask nor a stop.
            while (!m_bStop && m_Asks.empty())
                m_Wake.Wait(m_Mutex);
            if (m_bStop)
                return;
            connection = m_Asks.front().first;
            asked = std::move(m_Asks.front().second);
            m_Asks.pop_front();
            // Counted under the same lock as the removal, so Ask never sees the ask missing from
            // both the queue and the count.
            ++m_Reading;
        }
        if (m_Hook)
            m_Hook();
        Answer answer = Read(asked);
        CMutexLock lock(m_Mutex);
        --m_Reading;
        // Stored before the resume, so that the connection finds it when it calls Take.
        m_Answers[connection] = std::move(answer);
        m_Resume(connection);
    }
}

CTimelineReader::Answer CTimelineReader::Read(const Asked& q) {
    bool truncated = false;
    if (q.kind == Kind::Spans) {
        const std::vector<Span> spans =
            m_Timeline.Spans(q.camera, q.dir, q.fromUs, q.toUs, kMaxSpans, truncated);
        return {200, SpansJson(q.camera, q.fromUs, q.toUs, q.nowUs, spans, truncated)};
    }
    bool refused = false;
    const std::vector<media::MotionDoc>* events = Events(q.camera, q.dir, refused);
    if (refused)
        return {500, "the events catalogue is too large to read\n"};
    return {200, EventsJson(q.camera, q.fromUs, q.toUs, q.preRollSeconds,
                            EventsIn(*events, q.fromUs, q.toUs, kMaxEvents, truncated), truncated)};
}

// The list belongs to m_Events or m_Uncached and holds until the next call, which may replace or
// evict it. Only the reader's thread comes here, so no lock is taken.
const std::vector<media::MotionDoc>*
CTimelineReader::Events(uint32_t camera, const std::string& dir, bool& refused) {
    // Read again only when the file changed: the detector appends and syncs
    // whole lines, and trims by writing a new file.
    refused = false;
    struct stat st {};
    const std::string path = dir + "/" VDZ_MEDIA_EVENTS;
    // Taken before the read: if lines are appended in between, the stored size is the older one
    // and the next call reads again. The other order could keep a stale list under the new size.
    const bool there = stat(path.c_str(), &st) == 0;
    auto it = m_Events.find(camera);
    if (it != m_Events.end() && there && it->second.dir == dir &&
        it->second.device == uint64_t(st.st_dev) && it->second.inode == uint64_t(st.st_ino) &&
        it->second.size == uint64_t(st.st_size) &&
        it->second.modifiedNs == int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) {
        it->second.used = ++m_Used;
        return &it->second.events;
    }
    std::vector<media::MotionDoc> events = ReadAllEvents(dir, refused);
    // Without a stat result there is nothing to compare next time, so the list is not cached. The
    // camera's old entry goes too.
    if (refused || !there) {
        if (it != m_Events.end())
            m_Events.erase(it);
        m_Uncached = std::move(events);
        return &m_Uncached;
    }
    // Only a camera not yet held needs room; the entry with the lowest use count, the one longest
    // unasked for, makes way.
    if (it == m_Events.end() && m_Events.size() >= kMaxEventCameras)
        m_Events.erase(std::min_element(m_Events.begin(), m_Events.end(), [](auto& a, auto& b) {
            return a.second.used < b.second.used;
        }));
    EventsRead& r = m_Events[camera];
    r = {dir,
         uint64_t(st.st_dev),
         uint64_t(st.st_ino),
         uint64_t(st.st_size),
         int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
         ++m_Used,
         std::move(events)};
    return &r.events;
}

} // namespace ox::live
