#include "app/signals.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "hardware/motor.h"
#include "platform/log.h"

namespace kestrava::app {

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
