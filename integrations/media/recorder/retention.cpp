// Retention of closed segments, by kind, age and bytes.
#include "retention.h"

#include "motiondoc.h"
#include "vudezova-media.h"

#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ox::media {

namespace {
// The int64_t on the first factor makes the whole product 64-bit: 86,400,000,000 does not fit in a
// 32-bit int.
constexpr int64_t kDayUs = int64_t(86400) * 1000000;
// Events are searched back this far before a segment's start.
constexpr int64_t kLongestEventUs = kDayUs;

// Built on the first call, so it is ready whenever SetRetentionPolicy runs. The default argument
// of the CRetention constructor copies it, so a policy set later does not reach a CRetention that
// already exists.
RetentionPolicy& Configured() {
    static RetentionPolicy policy;
    return policy;
}

// Same scale as a segment's startUs and endUs, which Enforce compares with it. It is wall-clock
// time and may step either way.
int64_t SystemNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One line of a pins file: a time range, or a segment's file name.
bool ParsePin(const std::string& line, int64_t& fromUs, int64_t& toUs, std::string& file) {
    // The line is parsed by its length, and the tree is freed at the one exit below once parsing
    // has succeeded.
    cJSON* o = cJSON_ParseWithLength(line.data(), line.size());
    // Text that is not JSON, such as an operator's remark, is simply no pin. EditPins still keeps
    // such a line; Refresh takes no mark from it.
    if (o == nullptr)
        return false;
    // These point into the tree, so their text has to be copied or parsed before cJSON_Delete. An
    // absent member is null, which cJSON_IsString answers with false.
    const cJSON* start = cJSON_GetObjectItemCaseSensitive(o, "start");
    const cJSON* end = cJSON_GetObjectItemCaseSensitive(o, "end");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(o, "file");
    bool ok = false;
    // An empty file on success tells the caller that the pin is a time range. On failure the
    // outputs may hold partial values, so callers look at the result first.
    file.clear();
    // A line with both a file and a range counts as a file pin; its times are not looked at.
    if (cJSON_IsObject(o) && cJSON_IsString(name)) {
        file = name->valuestring;
        ok = PlainFileName(file);
    } else if (cJSON_IsObject(o) && cJSON_IsString(start) && cJSON_IsString(end)) {
        // Equal ends are allowed: such a pin covers a single instant and still holds the segment
        // around it.
        ok = ParseIsoTime(start->valuestring, fromUs) && ParseIsoTime(end->valuestring, toUs) &&
             fromUs <= toUs;
    }
    cJSON_Delete(o);
    return ok;
}

// Whole days as microseconds, 0 staying "no limit".
int64_t Days(int64_t days) { return days > 0 ? days * kDayUs : 0; }
} // namespace

namespace {
// ReadRetentionPolicy recognises a camera by these. A key that RetentionKeys reads but that is
// missing here would be ignored for a camera that sets nothing else.
const char* const kRetentionKeys[] = {"mode",       "continuous_days",
                                      "event_days", "continuous_bytes",
                                      "pre_roll",   "post_roll"};

// The keys of one camera (prefix "NAME.") over `base`.
CameraRetention RetentionKeys(vdz_settings& s, const std::string& p, const CameraRetention& base) {
    // Starting from a copy lets every key that is absent or refused keep the value of base: the
    // built-in one for the global keys, the global one for a camera's.
    CameraRetention r = base;
    // In the order of CameraRetention::Mode, because the index is cast to the enum and back:
    // "events" is found at 1, which is kEvents.
    static const char* const kModes[] = {"continuous", "events", "off"};
    const char* was = kModes[int(r.mode)];
    const char* mode = vdz_settings_text(&s, (p + "mode").c_str(), was, 1, 32);
    // A null text becomes an empty one, which matches no mode and is refused below.
    const std::string m = mode ? mode : "";
    const auto it = std::find(std::begin(kModes), std::end(kModes), m);
    if (it != std::end(kModes))
        r.mode = CameraRetention::Mode(it - std::begin(kModes));
    else
        vdz_settings_refuse(&s, vdz_settings_find(&s, (p + "mode").c_str()),
                            "is neither continuous, events nor off", was);
    // The upper bound also keeps Days() from overflowing: 36500 days are about 3.15e15
    // microseconds, far inside an int64_t.
    r.continuousDays =
        vdz_settings_int(&s, (p + "continuous_days").c_str(), r.continuousDays, 0, 36500);
    r.eventDays = vdz_settings_int(&s, (p + "event_days").c_str(), r.eventDays, 0, 36500);
    // The setting is read as a signed number. With the range 0 to INT64_MAX the cast back to
    // uint64_t loses nothing.
    r.continuousBytes = uint64_t(vdz_settings_int(&s, (p + "continuous_bytes").c_str(),
                                                  int64_t(r.continuousBytes), 0, INT64_MAX));
    // Settings give whole seconds, the field microseconds. The default is divided first so that a
    // refused value is reported in seconds: 5000000 is offered as 5.
    r.preRollUs =
        vdz_settings_int(&s, (p + "pre_roll").c_str(), r.preRollUs / 1000000, 0, 3600) * 1000000;
    r.postRollUs =
        vdz_settings_int(&s, (p + "post_roll").c_str(), r.postRollUs / 1000000, 0, 3600) * 1000000;
    // Event footage stays at least as long as continuous footage.
    if (r.eventDays != 0 && (r.continuousDays == 0 || r.eventDays < r.continuousDays) &&
        vdz_settings_has(&s, (p + "event_days").c_str())) {
        // Only the wording for the log, since a bare 0 would read as no days at all.
        const std::string instead =
            r.continuousDays == 0 ? "0 (no limit)" : std::to_string(r.continuousDays);
        vdz_settings_refuse(&s, vdz_settings_find(&s, (p + "event_days").c_str()),
                            "is shorter than continuous_days", instead.c_str());
        // With continuous_days = 3 and event_days = 2 this gives 3. With continuous_days = 0 it
        // gives 0, so event footage has no limit either.
        r.eventDays = r.continuousDays;
    }
    return r;
}
} // namespace

// Reads the global keys first, then collects the camera names that occur before a retention key,
// then reads each camera's keys over the finished defaults. The order matters: a camera inherits
// the global values as they were accepted, not the built-in ones.
RetentionPolicy ReadRetentionPolicy(vdz_settings& s) {
    RetentionPolicy policy;
    policy.defaults = RetentionKeys(s, "", policy.defaults);
    std::vector<std::string> names;
    for (size_t i = 0; i < s.count; ++i) {
        const std::string key = s.entries[i].key;
        // The last dot separates the key, so the name may contain dots itself: x-.y.mode splits
        // into x-.y and mode, and the name is then judged by ValidCameraName.
        const size_t dot = key.rfind('.');
        if (dot == std::string::npos)
            continue;
        const std::string name = key.substr(0, dot);
        // Each name is taken once however many keys it has; otherwise its keys would be read again
        // and a bad value reported again.
        if (std::find(std::begin(kRetentionKeys), std::end(kRetentionKeys), key.substr(dot + 1)) !=
                std::end(kRetentionKeys) &&
            ValidCameraName(name) && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    for (const std::string& name : names)
        policy.cameras[name] = RetentionKeys(s, name + ".", policy.defaults);
    return policy;
}

// Every check on the request comes before the pins file is touched. The file is then read line by
// line into a new text, without the lines being unpinned, and replaced as a whole, so a refused
// request leaves it as it was.
std::string EditPins(const std::string& root, std::string_view request) {
    // A success carries the number of pins, a failure its reason. The count is ignored for a
    // failure, hence the zeros passed below.
    auto reply = [](bool ok, const std::string& error, size_t pins) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddBoolToObject(o, "ok", ok);
        if (ok)
            cJSON_AddNumberToObject(o, "pins", double(pins));
        else
            cJSON_AddStringToObject(o, "error", error.c_str());
        return PrintAndFree(o);
    };
    // Checked before parsing, so the parser is given at most 4096 bytes.
    if (request.size() > kMaxPinLine)
        return reply(false, "the request has more than " + std::to_string(kMaxPinLine) + " bytes",
                     0);
    // A string_view need not end in a null byte, so the length goes along. A failed parse gives
    // null, which is no object and which cJSON_Delete accepts.
    cJSON* o = cJSON_ParseWithLength(request.data(), request.size());
    std::string action, camera, file, start, end, note;
    const bool object = cJSON_IsObject(o);
    if (object) {
        JsonText(o, "action", action);
        JsonText(o, "camera", camera);
        JsonText(o, "file", file);
        JsonText(o, "start", start);
        JsonText(o, "end", end);
        JsonText(o, "note", note);
    }
    // The members are held in strings by now, so the tree can go before the early returns that
    // follow.
    cJSON_Delete(o);
    int64_t from = 0, to = 0;
    if (!object || (action != "pin" && action != "unpin"))
        return reply(false, "not a pin request: \"action\" is \"pin\" or \"unpin\"", 0);
    // Must precede the path built from the name: a camera called ".." would lead out of root.
    if (!ValidCameraName(camera))
        return reply(false, "\"camera\" is no camera name", 0);
    const std::string dir = root + "/" + camera;
    struct stat st;
    // A pin does not create a camera: without a directory there is nothing to keep.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return reply(false, "no recordings of camera " + camera, 0);
    // When a file is given, start and end are ignored, as ParsePin does when it reads the line
    // back.
    const bool byFile = !file.empty();
    if (byFile ? !SegmentFileName(camera, file)
               : !(ParseIsoTime(start, from) && ParseIsoTime(end, to) && from <= to))
        return reply(false, "a pin is a segment's \"file\" or a \"start\" and \"end\" in UTC", 0);
    // The pin as its line; the operator's own lines are kept as they are.
    cJSON* pin = cJSON_CreateObject();
    if (byFile) {
        cJSON_AddStringToObject(pin, "file", file.c_str());
    } else {
        // Written from the parsed times, not copied from the request, so the line has the form
        // IsoTime gives.
        cJSON_AddStringToObject(pin, "start", IsoTime(from).c_str());
        cJSON_AddStringToObject(pin, "end", IsoTime(to).c_str());
    }
    if (!note.empty())
        cJSON_AddStringToObject(pin, "note", note.c_str());
    const std::string line = PrintAndFree(pin);
    const std::string path = dir + "/" + kPinsFile;
    std::string text;
    size_t pins = 0;
    bool known = false;
    CatalogueCursor cursor;
    bool fromStart = false;
    const bool read =
        ReadJsonLines(path, cursor, true, fromStart, kMaxPinsBytes, kMaxPinLine,
                      [&](const std::string& l) {
                          int64_t f = 0, t = 0;
                          std::string name;
                          const bool valid = ParsePin(l, f, t, name);
                          // Pins are compared by value, not by text. Pinning a range again with
                          // another note finds the one already there.
                          const bool same =
                              valid &&
                              (byFile ? name == file : name.empty() && f == from && t == to);
                          // Leaving the line out of text is what removes it. Every equal line
                          // goes, should an operator have entered the pin twice.
                          if (same && action == "unpin")
                              return true; // taken away
                          known = known || same;
                          // Lines that are no pin stay in the text but do not count in the reply.
                          pins += valid ? 1 : 0;
                          text += l + "\n";
                          return true;
                      });
    // Must return here: text may hold only part of the file, and writing it would drop the
    // remaining pins.
    if (!read)
        return reply(false, "the pins of camera " + camera + " cannot be read", 0);
    // Pinning what is pinned already succeeds without a second line, and the old line keeps its
    // note.
    if (action == "pin" && !known) {
        // The 1 is the newline. The limit is the one used for reading, so an added pin does not
        // make the file too big to read: 1048500 bytes and a line of 75 come to 1048576, which
        // still fits.
        if (text.size() + line.size() + 1 > kMaxPinsBytes)
            return reply(false, "camera " + camera + " has as many pins as it may", 0);
        text += line + "\n";
        ++pins;
    }
    if (!ReplaceJsonLines(path, text))
        return reply(false, std::string("cannot write the pins: ") + strerror(errno), 0);
    return reply(true, "", pins);
}

void SetRetentionPolicy(RetentionPolicy policy) { Configured() = std::move(policy); }
const RetentionPolicy& ConfiguredRetentionPolicy() { return Configured(); }

// A camera's entry replaces the defaults entirely; nothing is merged here. ReadRetentionPolicy has
// already filled the inherited values in.
const CameraRetention& RetentionPolicy::For(const std::string& camera) const {
    auto it = cameras.find(camera);
    return it == cameras.end() ? defaults : it->second;
}

uint64_t FreeBytesOf(const std::string& dir) {
    struct statvfs s;
    if (statvfs(dir.c_str(), &s) != 0)
        return UINT64_MAX; // unknown: do not delete for it
    // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize.
    // Both are widened before multiplying so that the product is 64-bit.
    return uint64_t(s.f_bavail) * uint64_t(s.f_frsize);
}

// A null freeBytes or a null clock falls back to the system's. log has no fallback and is called
// unchecked, so it must be set.
CRetention::CRetention(std::string root, uint64_t quotaBytes, uint64_t minFreeBytes,
                       FreeBytesFn freeBytes, LogFn log, RetentionPolicy policy)
    : m_Root(std::move(root)), m_Quota(quotaBytes), m_Floor(minFreeBytes),
      m_FreeBytes(freeBytes ? std::move(freeBytes) : FreeBytesFn(FreeBytesOf)),
      m_Log(std::move(log)), m_Policy(std::move(policy)) {
    if (!m_Policy.nowUs)
        m_Policy.nowUs = SystemNowUs;
}

// The segment goes to the end of its camera's queue without sorting, so the caller's order is the
// recording order. Its kind is provisional until the next Refresh.
void CRetention::Add(const SegmentDoc& doc) {
    m_Segments[doc.dir].push_back(Kept{doc, Kind::kContinuous});
    m_Bytes += doc.bytes;
}

size_t CRetention::Count() const {
    size_t n = 0;
    for (const auto& [dir, kept] : m_Segments)
        n += kept.size();
    return n;
}

size_t CRetention::Identify(const std::string& dir, uint32_t camera) {
    size_t given = 0;
    // Only segments without an ID are changed, so a second call gives out none and writes nothing.
    for (Kept& k : m_Segments[dir])
        if (k.doc.camera == 0)
            k.doc.camera = camera, ++given;
    if (given > 0)
        Rewrite(dir);
    return given;
}

// Without a floor the file system is not asked. Having exactly the floor free is enough.
bool CRetention::BelowFloor() const { return m_Floor != 0 && m_FreeBytes(m_Root) < m_Floor; }

std::string CRetention::CameraOf(const std::string& dir) const {
    // "/rec/front" gives "front". Without a slash, npos + 1 wraps to 0 and the whole string is the
    // name.
    return dir.substr(dir.rfind('/') + 1);
}

// Brings the camera's marks up to date, then the kinds of its segments. It has to run before
// ExpireByAge, which goes by those kinds.
void CRetention::Refresh(const std::string& dir) {
    Marks& m = m_Marks[dir];
    // Events: only what was appended since the last look, unless the
    // catalogue was rewritten (trimmed) or replaced.
    std::vector<MotionDoc> events;
    bool fromStart = false;
    CatalogueIssues issues;
    const bool read = ReadJsonLines(
        dir + "/" VDZ_MEDIA_EVENTS, m.events, false, fromStart, kMaxEventsBytes, kMaxEventLine,
        [&](const std::string& line) {
            MotionDoc d;
            if (!FromJson(line, d))
                return false;
            // Collected first and merged later: whether the old spans must go is known only once
            // the read has returned.
            events.push_back(std::move(d));
            return true;
        },
        &issues);
    // A read from the start delivers the whole catalogue again. Without this, events trimmed from
    // it would go on protecting footage.
    if (fromStart || !read)
        m.eventSpans.clear();
    for (const MotionDoc& d : events) {
        // The start time pairs an event's lines. A start line at 100 adds 100 -> INT64_MAX; the
        // end line with start 100 and end 130 finds that entry and makes it 130. A start line read
        // again does not reopen it.
        int64_t& end = m.eventSpans.emplace(d.startUs, INT64_MAX).first->second;
        // An end dated before the start, as after a clock step, is raised to the start, so a span
        // is never negative.
        if (d.ended)
            end = std::max(d.endUs, d.startUs);
    }
    // Settled before the pins are read, because that read is handed the same fromStart variable
    // and may overwrite it.
    bool changed = fromStart || !read || !events.empty();
    // Pins: small, and edited in place by whoever pins; read whole.
    std::vector<Interval> pins;
    std::vector<std::string> files;
    std::string pinsText;
    // A new cursor each time, so no position is carried over from the last pass.
    CatalogueCursor whole;
    ReadJsonLines(
        dir + "/" + kPinsFile, whole, true, fromStart, kMaxPinsBytes, kMaxPinLine,
        [&](const std::string& line) {
            // Taken before the line is judged, so the comparison below covers the refused lines
            // too.
            pinsText += line + "\n";
            int64_t from = 0, to = 0;
            std::string file;
            if (!ParsePin(line, from, to, file))
                return false;
            if (!file.empty())
                files.push_back(file);
            else
                pins.push_back({from, to});
            return true;
        },
        nullptr, m_Log);
    // Comparing the text spares classifying every segment again in each pass when no pin was
    // edited.
    if (pinsText != m.pinsText) {
        m.pins = std::move(pins);
        m.pinnedFiles = std::move(files);
        m.pinsText = std::move(pinsText);
        changed = true;
    }
    // Only what the marks may have changed, or segments added since.
    const CameraRetention& r = m_Policy.For(CameraOf(dir));
    for (Kept& k : m_Segments[dir])
        if (changed || !k.classified) {
            // Worked out afresh, not only raised: a segment whose pin was taken away becomes event
            // or continuous footage again.
            k.kind = KindOf(k.doc, m, r);
            k.classified = true;
        }
}

CRetention::Kind CRetention::KindOf(const SegmentDoc& doc, const Marks& m,
                                    const CameraRetention& r) const {
    // Pins come first because they outrank events. Both bounds are inclusive: a pin that ends at
    // 20:30:00 also holds the segment that starts at 20:30:00.
    for (const Interval& p : m.pins)
        if (p.fromUs <= doc.endUs && p.toUs >= doc.startUs)
            return Kind::kPinned;
    if (std::find(m.pinnedFiles.begin(), m.pinnedFiles.end(), doc.file) != m.pinnedFiles.end())
        return Kind::kPinned;
    // Events that start at most a pre-roll after the segment ends, back to
    // the longest an event may have lasted before it began.
    auto it = m.eventSpans.upper_bound(doc.endUs + r.preRollUs);
    while (it != m.eventSpans.begin()) {
        --it;
        // Spans are sorted by start, so all remaining ones begin even earlier and the search can
        // stop.
        if (it->first < doc.startUs - r.postRollUs - kLongestEventUs)
            break;
        // An open event that starts at 10 s counts until 3610 s, or 3620 s with a post-roll of 10
        // s; a segment starting at 7200 s is outside.
        const int64_t end = it->second == INT64_MAX ? it->first + kOpenEventUs : it->second;
        // When this one ended too early the search goes on, since an event that began earlier may
        // have lasted longer.
        if (end + r.postRollUs >= doc.startUs)
            return Kind::kEvent;
    }
    return Kind::kContinuous;
}

void CRetention::ExpireByAge(const std::string& dir, int64_t nowUs) {
    const CameraRetention& r = m_Policy.For(CameraOf(dir));
    // Footage with no event is continuous footage in every mode: a camera
    // switched to events keeps what it recorded before for its days.
    for (const auto& [kind, limitUs] : {std::pair{Kind::kContinuous, Days(r.continuousDays)},
                                        std::pair{Kind::kEvent, Days(r.eventDays)}}) {
        if (limitUs == 0)
            continue;
        const std::string why =
            kind == Kind::kEvent
                ? "(event footage, kept " + std::to_string(r.eventDays) + " days)"
                : "(continuous footage, kept " + std::to_string(r.continuousDays) + " days)";
        // Oldest first in recording order: the first of its kind that is
        // not old enough ends the pass, whatever later dates say.
        auto& kept = m_Segments[dir];
        for (size_t i = 0; i < kept.size();) {
            if (kept[i].kind != kind) {
                ++i;
                continue;
            }
            // A segment exactly at the limit stays. One dated in the future has a negative age and
            // stays as well.
            if (nowUs - kept[i].doc.endUs <= limitUs)
                break;
            // i is not advanced: the erase moves the next segment into this place.
            Delete(dir, i, why, m_DeletedForAge);
        }
    }
    if (r.continuousBytes == 0)
        return;
    // Summed after the passes by age, so only continuous footage that survived them counts.
    uint64_t bytes = 0;
    for (const Kept& k : m_Segments[dir])
        if (k.kind == Kind::kContinuous)
            bytes += k.doc.bytes;
    auto& kept = m_Segments[dir];
    // With three continuous segments of 1000 bytes and a limit of 2000, one goes: 3000 is over,
    // 2000 is not.
    for (size_t i = 0; i < kept.size() && bytes > r.continuousBytes;) {
        if (kept[i].kind != Kind::kContinuous) {
            ++i;
            continue;
        }
        // Must come before Delete, which erases kept[i]. The min keeps the unsigned sum from
        // wrapping below zero.
        bytes -= std::min(bytes, kept[i].doc.bytes);
        Delete(dir, i,
               "to keep the camera's continuous footage under " +
                   std::to_string(r.continuousBytes) + " bytes",
               m_DeletedForQuota);
    }
}

void CRetention::Enforce(uint64_t openBytes) {
    // Read once, so all cameras are judged at the same moment.
    const int64_t now = m_Policy.nowUs();
    for (const auto& entry : m_Segments) {
        Refresh(entry.first);
        ExpireByAge(entry.first, now);
    }
    // Comes after the loop because it needs every camera's kinds, and because deletions by age may
    // already have made enough room.
    EnforceBytes(openBytes);
    // Each catalogue rewritten once for all its deletions.
    for (const std::string& dir : m_Changed)
        Rewrite(dir);
    m_Changed.clear();
}

void CRetention::EnforceBytes(uint64_t openBytes) {
    // One segment goes per turn and both limits are checked again. Delete takes it off the lists
    // even when unlink fails, so the loop ends at the latest when only pinned segments remain.
    for (;;) {
        // openBytes counts against the quota though it cannot be deleted here. When both limits
        // are broken, the deletion is put down to the quota.
        const bool quota = m_Quota != 0 && m_Bytes + openBytes > m_Quota;
        if (!quota && !BelowFloor()) {
            // Reset so that the message below is logged again the next time room runs out.
            m_bOnlyPinned = false;
            return;
        }
        const std::string why =
            quota ? "to stay under the quota of " + std::to_string(m_Quota) + " bytes"
                  : "to keep " + std::to_string(m_Floor) + " bytes free on the disk";
        uint64_t& deleted = quota ? m_DeletedForQuota : m_DeletedForFloor;
        // Continuous footage goes before any event's.
        if (DeleteFirst([](const Kept& k) { return k.kind == Kind::kContinuous; }, why, deleted) ||
            DeleteFirst([](const Kept& k) { return k.kind == Kind::kEvent; }, why, deleted)) {
            m_bOnlyPinned = false;
            continue;
        }
        if (!m_bOnlyPinned && Count() > 0)
            m_Log("only pinned segments are left (" + std::to_string(Count()) + ", " +
                  std::to_string(m_Bytes) + " bytes): they are kept, " +
                  (quota ? "over the quota of " + std::to_string(m_Quota) + " bytes"
                         : "below the floor of " + std::to_string(m_Floor) + " bytes free") +
                  ", and recording pauses until there is room");
        m_bOnlyPinned = true;
        return;
    }
}

bool CRetention::DeleteFirst(const std::function<bool(const Kept&)>& eligible,
                             const std::string& why, uint64_t& deleted) {
    std::string bestDir;
    size_t bestIndex = 0;
    bool found = false;
    for (const auto& [dir, kept] : m_Segments)
        for (size_t i = 0; i < kept.size(); ++i) {
            if (!eligible(kept[i]))
                continue;
            // Testing found first also keeps at() from being asked for the empty name, which would
            // throw. On equal starts the directory that sorts first wins.
            if (!found || kept[i].doc.startUs < m_Segments.at(bestDir)[bestIndex].doc.startUs)
                bestDir = dir, bestIndex = i, found = true;
            break; // the camera's first such
        }
    if (found)
        Delete(bestDir, bestIndex, why, deleted);
    return found;
}

void CRetention::Delete(const std::string& dir, size_t index, const std::string& why,
                        uint64_t& deleted) {
    auto& kept = m_Segments[dir];
    // A copy, because the erase destroys the element and the fields are needed afterwards.
    const SegmentDoc doc = kept[index].doc;
    // Taken off the list before the outcome of unlink is known, so a file that cannot be deleted
    // is not picked again and again.
    kept.erase(kept.begin() + std::ptrdiff_t(index));
    m_Bytes -= std::min(m_Bytes, doc.bytes);
    const std::string path = doc.dir + "/" + doc.file;
    if (!SegmentFileName(CameraOf(doc.dir), doc.file)) {
        // The catalogue is data: it never names a file to delete that the
        // recorder would not have written.
        m_Log("not deleting " + path + ": no segment file name; it is no longer counted");
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        m_Log("cannot delete " + path + ": " + strerror(errno) + "; it is no longer counted");
    } else {
        // A file that was already gone (ENOENT) counts as deleted too.
        ++deleted;
        m_Log("deleted " + path + " (" + std::to_string(doc.bytes) + " bytes, from " +
              IsoTime(doc.startUs) + ") " + why);
    }
    // Marked in all three cases, since the segment has left the list and its catalogue line must
    // follow. Enforce does the rewriting.
    m_Changed.insert(doc.dir);
}

// The catalogue of dir holds exactly the segments counted for it.
void CRetention::Rewrite(const std::string& dir) {
    // Copied in queue order, which keeps the catalogue in recording order.
    std::vector<SegmentDoc> docs;
    for (const Kept& k : m_Segments[dir])
        docs.push_back(k.doc);
    if (!RewriteCatalogue(dir, docs))
        m_Log("cannot rewrite the catalogue in " + dir + ": " + strerror(errno));
}

} // namespace ox::media
