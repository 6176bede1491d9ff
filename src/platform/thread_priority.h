// The scheduling priority of the calling thread.
#pragma once

namespace kestrava {

// Lowers the calling thread's priority (nice 10): for threads that do long
// work for clients that may be strangers (password checks), so that the
// service's I/O threads and the control loop come first. Failure is
// ignored: the thread then runs at the process's priority.
void LowerThisThreadsPriority();

}  // namespace kestrava
