#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace kestrava {
namespace {

using namespace std::chrono_literals;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The stop signals pending for the process or this thread, taken without
// waiting; the thread's mask is restored afterwards.
std::vector<int> TakePending() {
  const sigset_t set = StopSet();
  std::vector<int> taken;
  const timespec now{};
  for (int sig; (sig = sigtimedwait(&set, nullptr, &now)) > 0;) taken.push_back(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return taken;
}

TEST(StopSignalWatcher, TheFirstSignalDecidesAndTheRestStayPending) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> calls;
  {
    StopSignalWatcher watcher([&](int sig) {
      std::lock_guard lock(mu);
      calls.push_back(sig);
      cv.notify_all();
    });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !calls.empty(); }));
  }
  // The watcher has ended: on_stop ran once, and the second signal was
  // never taken by anyone.
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<int> left = TakePending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], calls[0]);
}

TEST(StopSignalWatcher, EndsWithoutASignalAndLeavesNonePending) {
  bool called = false;
  {
    StopSignalWatcher watcher([&](int) { called = true; });
  }
  EXPECT_FALSE(called);
  // Waking the watcher must not have sent the process a stop signal.
  EXPECT_TRUE(TakePending().empty());
}

// The callback writes one line with write(2), which is async-signal-safe.
void SayGoodbye() {
  static const char kLine[] = "before death\n";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

void HandleAndRaise(int sig) {
  const rlimit no_core{0, 0};  // no core file from the test
  setrlimit(RLIMIT_CORE, &no_core);
  HandleFatalSignals(SayGoodbye);
  raise(sig);
  _exit(0);  // survived the signal: the handler swallowed it
}

TEST(FatalSignals, CallBackThenDieByTheSameSignal) {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(HandleAndRaise(sig), ::testing::KilledBySignal(sig), "before death");
  }
}

}  // namespace
}  // namespace kestrava
