#include "app/signals.h"

#include <atomic>
#include <cstdlib>

#include "hardware/motor.h"
#include "platform/log.h"

namespace kestrava::app {
namespace {

std::atomic<hardware::Motor*> fatal_motor{nullptr};

// Inside the signal handler: DriveLowForExit is async-signal-safe.
void DriveMotorLinesLow() {
  if (hardware::Motor* m = fatal_motor.load()) m->DriveLowForExit();
}

}  // namespace

void InstallFatalSignalHandlers(hardware::Motor& motor) {
  fatal_motor.store(&motor);
  HandleFatalSignals(DriveMotorLinesLow);
}

std::unique_ptr<StopSignalWatcher> StartSignalWatcher(hardware::Motor& motor) {
  return std::make_unique<StopSignalWatcher>([&motor](int) {
    log::Line("🛑 Beende Programm – Motor wird gestoppt ...");
    motor.Close();
    log::Flush();
    std::_Exit(0);
  });
}

}  // namespace kestrava::app
