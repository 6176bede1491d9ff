// The monotonic clock in nanoseconds, absolute sleeps on it, and the
// scheduling a thread with tight timing asks for.
#pragma once

#include <cstdint>

namespace kestrava {

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t MonotonicNs();
// Sleeps until the monotonic clock reads `deadline`; a signal does not cut
// the sleep short.
void SleepUntilNs(std::int64_t deadline);
// For the calling thread: timer slack of 1 ns (wake on time to the
// microsecond rather than within the default 50 us) and SCHED_FIFO at
// `priority` where the process may have it (as root or with an rtprio
// limit). Neither is essential, so a refusal leaves the thread as it is.
void PreferRealtime(int priority);

}  // namespace kestrava
