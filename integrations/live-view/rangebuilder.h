// A time range of one camera's recordings as one MP4 file, remuxed from
// its segment files (never re-encoded): from the last key frame at or
// before the range's start up to the last packet before its end, on the
// recording's own time line (gaps between segments stay gaps), with the
// segments' audio as a second track where MP4 carries it. The file
// has its index first, so a browser can seek in it with range requests.
// Stops early, and says so, where the stream's parameters change (one
// MP4 track holds one set). Used by one thread at a time; it reads and
// writes files, so never on the bus's thread.
#pragma once

#include "catalogue.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ox::live {

struct RangeOutcome {
    uint64_t packets = 0;
    int64_t firstUs = 0, lastUs = 0; // wall times of the first and the last packet
    bool cut = false;                // stopped early at new parameters
    std::string error;               // set when no file was made
};

// Writes `path` (which must not exist) from the segments of `catalogue`
// (oldest first, files in their own directories) that overlap
// [fromUs, toUs). False with outcome.error set when nothing could be
// written; the file is then removed.
bool BuildRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
                const std::string& path, RangeOutcome& outcome);

} // namespace ox::live
