#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrava {

void LowerThisThreadsPriority() {
  // On Linux a nice value belongs to the thread (its task id), not the
  // process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  const int now = ::getpriority(PRIO_PROCESS, tid);
  [[maybe_unused]] const int ignored = ::setpriority(PRIO_PROCESS, tid, now < 10 ? 10 : now);
}

}  // namespace kestrava
