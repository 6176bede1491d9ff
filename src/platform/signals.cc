#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace kestrava {
namespace {

std::atomic<void (*)()> before_fatal_death{nullptr};

void OnFatalSignal(int sig) {
  if (void (*f)() = before_fatal_death.load()) f();
  // The default action is back since entry (SA_RESETHAND): the process dies
  // by this signal as it would have without the handler.
  raise(sig);
}

constexpr int kFatalSignals[] = {
    SIGSEGV,   SIGBUS,  SIGILL,  SIGFPE,  SIGABRT,   SIGTRAP, SIGSYS, SIGUSR1,
    SIGUSR2,   SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

void HandleFatalSignals(void (*before_death)()) {
  before_fatal_death.store(before_death);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER: the raise from within the handler is delivered at once.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  // Every signal whose default action ends the process, but the stop
  // signals (taken by the watcher), SIGPIPE (ignored) and SIGKILL. One
  // the system does not have (an emulator may keep some) is skipped.
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &sa, nullptr);
}

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_stop,
                                     std::function<void()> on_suspend,
                                     std::function<void()> on_resume)
    : on_stop_(std::move(on_stop)),
      on_suspend_(std::move(on_suspend)),
      on_resume_(std::move(on_resume)) {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Made after the mask, so the watcher has the signals blocked too, as
  // sigwait needs.
  thread_ = std::thread(&StopSignalWatcher::Watch, this);
}

StopSignalWatcher::~StopSignalWatcher() {
  ending_.store(true);
  // A signal of the set sent to the watcher alone wakes its sigwait; a stop
  // signal to the process that comes meanwhile stays pending, as any after
  // the first does. Once the watcher has ended by itself this is a no-op.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignalWatcher::Watch() {
  const sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (ending_.load()) return;
    switch (sig) {
      case SIGTTIN:
      case SIGTTOU:
        continue;
      case SIGTSTP:
        if (on_suspend_) on_suspend_();
        // SIGSTOP cannot be caught or blocked: the process stops here, and
        // this call returns once SIGCONT has come.
        kill(getpid(), SIGSTOP);
        if (on_resume_) on_resume_();
        continue;
      default:
        on_stop_(sig);
        return;
    }
  }
}

}  // namespace kestrava
