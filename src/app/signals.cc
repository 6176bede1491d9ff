#include "app/signals.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "hardware/motor.h"
#include "platform/log.h"

namespace kestrava::app {
namespace {

std::atomic<hardware::Motor*> fatal_motor{nullptr};

void OnFatalSignal(int sig) {
  if (hardware::Motor* m = fatal_motor.load()) m->DriveLowForExit();
  // The default action is back since entry: the process dies by this signal
  // as it would have without the handler, core dump included.
  raise(sig);
}

}  // namespace

void InstallFatalSignalHandlers(hardware::Motor& motor) {
  fatal_motor.store(&motor);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void StartSignalWatcher(hardware::Motor& motor) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::thread([set, &motor] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // Further signals stay pending in the blocked set and are never taken:
    // the first one decides, whichever it was.
    log::Line("🛑 Beende Programm – Motor wird gestoppt ...");
    motor.Close();
    log::Flush();
    std::_Exit(0);
  }).detach();
}

}  // namespace kestrava::app
