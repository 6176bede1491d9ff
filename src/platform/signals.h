// The signals the process handles itself: the fatal ones, which still end
// it, SIGPIPE, which it ignores, the stop signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), which a watcher thread takes instead, and the terminal's job
// control (SIGTSTP, SIGTTIN, SIGTTOU), which the same watcher takes so that
// the process never stops in the middle of a motion.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kestrava {

// From this call on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// and every other one whose default action ends the process: SIGTRAP,
// SIGSYS, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR, SIGSTKFLT and the real-time signals) first calls
// `before_death`, then ends the process by the same signal with its default
// action, as it would have ended without the handler, core dump included.
// `before_death` runs inside the signal handler on whichever thread the
// signal hit: it may only do what is async-signal-safe. A later call
// replaces it.
void HandleFatalSignals(void (*before_death)());

// From this call on SIGPIPE is ignored: a write to a pipe or socket whose
// reader has gone fails with EPIPE instead of ending the process (a closed
// log pipe must not end a motion half-way). Programs started afterwards get
// the default back (platform/process.h).
void IgnoreBrokenPipes();

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT no longer end the
// process by themselves: they are blocked in the thread that makes the
// watcher, and so in every thread made afterwards, and the first one that
// arrives calls `on_stop` with its number on the watcher's own thread.
// Further ones stay pending and are never taken: the first decides,
// whichever it was. Make it while the calling thread is the only one, so
// that no thread is left with the signals unblocked. The destructor ends the
// watcher, waiting for an `on_stop` that runs; the signals stay blocked.
//
// Job control: SIGTSTP (Ctrl-Z) calls `on_suspend`, then stops the process
// (SIGSTOP); once a SIGCONT has let it go on, `on_resume`. SIGTTIN and
// SIGTTOU are taken and dropped: a background process writes to its
// terminal all the same, and a read from it fails instead of stopping the
// process. Programs started later get an empty mask (platform/process.h).
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void(int)> on_stop,
                             std::function<void()> on_suspend = {},
                             std::function<void()> on_resume = {});
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> on_stop_;
  std::function<void()> on_suspend_;
  std::function<void()> on_resume_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace kestrava
