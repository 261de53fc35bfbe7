// A time range of one camera's recordings as one MP4 file, remuxed from
// its segment files (never re-encoded): from the last key frame at or
// before the range's start up to the last packet before its end, on the
// recording's own time line (gaps between segments stay gaps), with the
// segments' audio as a second track where MP4 carries it. The file
// has its index first, so a browser can seek in it with range requests.
// Stops early, and says so, where the stream's parameters change (one
// MP4 track holds one set).
//
// A range is made in two passes over the same packets, so that it can be
// sent while it is written: the plan (nothing written) learns the file's
// size and its first bytes, index included; the write then puts those
// first and every later byte in order. Used by one thread at a time; it
// reads and writes files, so never on the bus's thread.
#pragma once

#include "catalogue.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ox::live {

struct RangeOutcome {
    uint64_t packets = 0;
    int64_t firstUs = 0, lastUs = 0; // wall times of the first and the last packet
    bool cut = false;                // stopped early at new parameters
    std::string error;               // set when no file was made
};

// A segment file the plan read, as it was then.
struct RangeSource {
    std::string path;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0;
};
// Bytes of a source that the file holds as they are, from `at` on.
struct RangeRun {
    uint32_t source = 0;
    uint64_t offset = 0, bytes = 0, at = 0;
};

struct RangePlan {
    RangeOutcome outcome;
    uint64_t size = 0;         // the file's bytes
    std::vector<uint8_t> head; // its first bytes, the index among them
    int64_t room = 0;          // the bytes set aside for the index
    // Each packet's size and track, in order: the write finds a recording
    // that changed after the plan instead of sending another file.
    std::vector<uint32_t> packets;
    // Where the muxer wrote every packet as it was read, one after the
    // other after the head, the rest of the file is copied from the
    // segments as they lie instead of being read and muxed again.
    bool copied = false;
    std::vector<RangeSource> sources;
    std::vector<RangeRun> runs;
};

// Plans the range over the segments of `catalogue` (oldest first, files in
// their own directories) that overlap [fromUs, toUs). False with
// plan.outcome.error set when it has nothing to send.
bool PlanRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
               RangePlan& plan);

// Writes the planned file into `fd` (an empty file of the caller's): the
// plan's head at once, then the rest in order, copied or muxed again. `written(n)` says, after
// each write, that the file's first n bytes are final; it returns false
// to stop. False with `error` set: stopped, a read or write failed, or the
// recording is no longer what was planned.
using WrittenFn = std::function<bool(uint64_t bytes)>;
bool WriteRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
                const RangePlan& plan, int fd, const WrittenFn& written, std::string& error);

// Both, into `path` (which must not exist). False with outcome.error set
// when nothing could be written; the file is then removed.
bool BuildRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
                const std::string& path, RangeOutcome& outcome);

} // namespace ox::live
