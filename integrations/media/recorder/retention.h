// The closed segments of every camera in recording order (each camera's as
// its catalogue lists them), and their deletion: by age, each kind of
// footage after its own days (segments that overlap a motion event of the
// camera's events catalogue, with its pre- and post-roll, after event_days;
// the rest, continuous footage, after continuous_days or under its own
// byte quota), then to stay under the global byte quota and above the
// free-space floor, continuous footage first. Segments an operator pinned
// (the camera's pins file) are never deleted. Deletion goes oldest first
// in recording order: dates decide only between cameras and whether a
// segment is old enough, so a clock that stepped back never makes a
// camera's newest segment its oldest. Owned by the recorder; the main
// thread uses it before the writer thread starts, the writer thread after.
#pragma once

#include "catalogue.h"
#include "vudezova-media.h"
#include "vudezova-settings.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ox::media {

// A camera's retention settings.
struct CameraRetention {
    // What the recorder writes: everything; an event's footage only (the
    // pre-roll held in memory); nothing. Retention is the same for all.
    enum class Mode { kContinuous, kEvents, kOff };
    Mode mode = Mode::kContinuous;
    int64_t continuousDays = 0;    // 0: no limit
    int64_t eventDays = 0;         // 0: no limit
    uint64_t continuousBytes = 0;  // the camera's continuous footage at most; 0: no limit
    int64_t preRollUs = 5000000;   // before an event's start
    int64_t postRollUs = 10000000; // after its end
};
// An event whose end never came (the detector stopped mid-event) counts
// this long after its start, not for ever.
constexpr int64_t kOpenEventUs = int64_t(3600) * 1000000;

struct RetentionPolicy {
    CameraRetention defaults;
    std::map<std::string, CameraRetention> cameras; // by camera (directory) name
    std::function<int64_t()> nowUs;                 // the wall clock; null: the system's
    const CameraRetention& For(const std::string& camera) const;
};
// The retention keys of a settings file: mode, continuous_days,
// event_days, continuous_bytes, pre_roll, post_roll, each also as
// NAME.key for one camera. A bad value: one line and the default.
RetentionPolicy ReadRetentionPolicy(vdz_settings& s);
// The policy a retention built without one takes: the recorder plugin sets
// it from its settings in Load, before it builds its recorder.
void SetRetentionPolicy(RetentionPolicy policy);
const RetentionPolicy& ConfiguredRetentionPolicy();

// A camera's pins: VDZ_MEDIA_PINS in its directory, one pin a line, either
// {"start":"2026-12-18T20:00:00Z","end":"2026-12-18T20:30:00Z"} (a time
// range) or {"file":"front-20261218T201500.000Z.mp4"} (one segment); any
// other member (a note) is the operator's. Bounded as a catalogue is.
constexpr const char* kPinsFile = VDZ_MEDIA_PINS;
constexpr uint64_t kMaxPinsBytes = uint64_t(1) << 20;
constexpr size_t kMaxPinLine = 4096;

// Serves a pin request (vudezova-media.h) against the camera directories
// under root: edits the camera's pins file (read whole, replaced whole) and
// gives the reply's JSON. The caller serializes the requests.
std::string EditPins(const std::string& root, std::string_view request);

class CRetention {
public:
    using FreeBytesFn = std::function<uint64_t(const std::string& dir)>;
    using LogFn = std::function<void(const std::string&)>;
    // quotaBytes, minFreeBytes: 0 for none.
    CRetention(std::string root, uint64_t quotaBytes, uint64_t minFreeBytes, FreeBytesFn freeBytes,
               LogFn log, RetentionPolicy policy = ConfiguredRetentionPolicy());

    // doc.dir is the camera's directory; each camera's in recording order.
    void Add(const SegmentDoc& doc);
    // Gives the segments of dir that carry no camera ID (0) the camera's and
    // rewrites dir's catalogue; how many it gave it to.
    size_t Identify(const std::string& dir, uint32_t camera);
    // Reads each camera's events and pins again, deletes what is past its
    // days, then closed segments while the closed ones and openBytes exceed
    // the quota or the disk has less than the floor free. Each deletion is
    // logged and taken out of its catalogue.
    void Enforce(uint64_t openBytes);
    bool BelowFloor() const;
    // The last Enforce could meet the quota or the floor only by deleting
    // pinned footage: what is left is all pinned (and there is some).
    bool OnlyPinnedLeft() const { return m_bOnlyPinned && Count() > 0; }
    const RetentionPolicy& Policy() const { return m_Policy; }
    uint64_t ClosedBytes() const { return m_Bytes; }
    size_t Count() const;
    uint64_t Deleted() const { return m_DeletedForQuota + m_DeletedForFloor + m_DeletedForAge; }
    uint64_t DeletedForQuota() const { return m_DeletedForQuota; }
    uint64_t DeletedForFloor() const { return m_DeletedForFloor; }
    uint64_t DeletedForAge() const { return m_DeletedForAge; }

private:
    enum class Kind { kContinuous, kEvent, kPinned };
    struct Kept {
        SegmentDoc doc;
        Kind kind = Kind::kContinuous;
        bool classified = false; // kind set from the marks as they are now
    };
    struct Interval {
        int64_t fromUs, toUs;
    };
    // What the camera's events catalogue and pins say, read as they change.
    struct Marks {
        CatalogueCursor events;
        std::map<int64_t, int64_t> eventSpans; // start -> end (INT64_MAX while under way)
        std::vector<Interval> pins;
        std::vector<std::string> pinnedFiles;
        std::string pinsText; // as last read: segments are classified again when it changes
    };
    void Refresh(const std::string& dir);
    void EnforceBytes(uint64_t openBytes);
    Kind KindOf(const SegmentDoc& doc, const Marks& marks, const CameraRetention& r) const;
    void ExpireByAge(const std::string& dir, int64_t nowUs);
    // The earliest segment, between cameras, that `eligible` allows (each
    // camera's first such in recording order); false when there is none.
    bool DeleteFirst(const std::function<bool(const Kept&)>& eligible, const std::string& why,
                     uint64_t& deleted);
    void Delete(const std::string& dir, size_t index, const std::string& why, uint64_t& deleted);
    void Rewrite(const std::string& dir);
    std::string CameraOf(const std::string& dir) const;

    std::string m_Root;
    uint64_t m_Quota, m_Floor;
    FreeBytesFn m_FreeBytes;
    LogFn m_Log;
    RetentionPolicy m_Policy;
    std::map<std::string, std::deque<Kept>> m_Segments; // by camera directory
    std::map<std::string, Marks> m_Marks;               // by camera directory
    std::set<std::string> m_Changed; // directories whose catalogue is due a rewrite
    uint64_t m_Bytes = 0, m_DeletedForQuota = 0, m_DeletedForFloor = 0, m_DeletedForAge = 0;
    bool m_bOnlyPinned = false; // the quota or floor wants more than pins leave: said once
};

// Free bytes for an unprivileged writer on the file system of dir.
uint64_t FreeBytesOf(const std::string& dir);

} // namespace ox::media
