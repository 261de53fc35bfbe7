// The payload watch of the bus and reliability tests: every block of a
// watched length that the core hands out (a payload copy of its pool, or a
// malloc of the test program or the core library, wrapped at link time) is
// counted, and so is every free of such a block. A second give-back of a copy
// of the pool's is counted and not passed on (a second free of a malloc
// block is glibc's and the sanitizers' to catch). Any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace vdztest {

// Blocks are told apart by their length: [min, min + span).
struct WatchRange {
    size_t min = 0, span = 0;
};
struct WatchCounts {
    long allocs = 0;
    long frees = 0;
    long doubleFrees = 0; // a pool copy given back twice; not passed on
    long freesMarked = 0; // frees on the marking thread while marked
    long live = 0;
    long peakLive = 0;
};

// Starts a new watch of the ranges, clearing every count; none: no watch.
void Watch(const std::vector<WatchRange>& ranges);
// Adds a range to the watch (started if off), keeping the counts so far.
// A range inside one already watched adds nothing.
void WatchAlso(WatchRange range);
// Ends the watch; the counts stay readable.
void Unwatch();
// The counts of the range of that index (in the order given), or of all
// ranges added up (peakLive: the highest range's).
WatchCounts Watched(size_t range);
WatchCounts WatchedAll();
// While on, frees made by the calling thread are also counted as marked.
void MarkFrees(bool on);

} // namespace vdztest
