/*
 * Both ways to shut a WriteGate set the flag first, then poll until no writer is left.
 */
#include <sched.h>
#include <time.h>

#include "platform/gpio.h"

namespace kestrava {

void WriteGate::Shut() noexcept {
  shut_.store(true, std::memory_order_seq_cst);
  while (writers_.load(std::memory_order_acquire) != 0) sched_yield();
}

bool WriteGate::ShutWithin(long limit_us) noexcept {
  shut_.store(true, std::memory_order_seq_cst);
  constexpr long kPauseUs = 50;
  // Counts nominal pauses, not clock time: a limit of 20000 gives 400 sleeps.
  for (long waited = 0; writers_.load(std::memory_order_acquire) != 0; waited += kPauseUs) {
    if (waited >= limit_us) return false;
    timespec pause{0, kPauseUs * 1000};
    nanosleep(&pause, nullptr);  // async-signal-safe
  }
  return true;
}

}  // namespace kestrava
