// The machine's floors (floors.cpp); main thread.
#pragma once

#include "benchshared.h"

#include <cstddef>
#include <string>

namespace bench {

// memcpy of blocks of the given size between memory no cache holds.
double ColdMemcpyBytesPerSecond(size_t bytes, double seconds);
// memcpy of blocks of the given size from one source into one of a few
// destinations in turn, all of them in this CPU's caches: the copy of a
// post whose payload its producer just wrote, into a block it reuses.
double WarmMemcpyBytesPerSecond(size_t bytes, double seconds);
// malloc on this thread, free on another: nanoseconds per pair.
double CrossThreadMallocFreeNs(size_t bytes, double seconds);
// Latency from notify to the sleeping waiter running, for wakes at 10 kHz.
CHistogram CondvarWake(int wakes);
// A cache line handed from a thread on CPU a to one on CPU b and back: ns
// per round trip (the price of every line one thread writes and another
// reads next). The caller may run on any CPU.
double LineRoundTripNs(int a, int b, int trips);
// threads threads each writing one line that all of them share, as every
// post of several producers must to be ordered among theirs: ns per write,
// all threads together.
double SharedLineWriteNs(int threads, double seconds);
// producers threads handing small records (a line each) to one thread that
// reads each and gives it back, with nothing else: events per second. With
// ordered, through one stack all of them push onto, whose order is the
// order of the posts across producers (as the bus's); without, through a
// ring per producer, which orders nothing across them (as ZeroMQ's pipes).
double HandOverEventsPerSecond(int producers, bool ordered, double seconds);
// One thread handing each event to `receivers` receivers in turn and doing
// nothing else, in ns per event: with plugins, the consumer plugin's Write
// in that many loaded copies of it, each call with a fresh copy of the block
// as the core's dispatcher makes it; without, the baseline's fan-out (a
// shared-pointer copy and the same delivery, inline). Resets the run's
// consumer counters when done.
double DispatchFloorNs(int receivers, bool plugins, const std::string& pluginDir, double seconds);

} // namespace bench
