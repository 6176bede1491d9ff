#include "app/signals.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "hardware/motor.h"
#include "platform/log.h"
#include "rotator/rotator.h"

namespace kestrava::app {
namespace {

std::atomic<hardware::Motor*> fatal_motor{nullptr};
std::atomic<rotator::Rotator*> stopping_core{nullptr};
// A soft stop from full speed takes 1.6 s of ramp and at most 1 s of
// handshake; a loop that does not finish it in this time is stuck, and the
// motor's own Close still brings the lines low.
constexpr auto kExitStopLimit = std::chrono::seconds(4);

// Inside the signal handler: DriveSafeForExit is async-signal-safe.
void DriveMotorLinesLow() {
  if (hardware::Motor* m = fatal_motor.load()) m->DriveSafeForExit();
}

}  // namespace

void InstallFatalSignalHandlers(hardware::Motor& motor) {
  fatal_motor.store(&motor);
  HandleFatalSignals(DriveMotorLinesLow);
}

std::unique_ptr<StopSignalWatcher> StartSignalWatcher(hardware::Motor& motor) {
  return std::make_unique<StopSignalWatcher>(
      [&motor](int) {
        log::Line("🛑 Beende Programm – Motor wird gestoppt ...");
        if (rotator::Rotator* core = stopping_core.load()) core->StopForExit(kExitStopLimit);
        motor.Close();
        log::Flush();
        std::_Exit(0);
      },
      [] {
        // Ctrl-Z: a stopped process would leave a driving bridge driving,
        // with nothing watching the end limits. The motor stops softly
        // first, and nothing starts it until the process goes on.
        log::Line("⏸️  Programm wird angehalten – Motor wird gestoppt ...");
        if (rotator::Rotator* core = stopping_core.load()) core->StopForSuspend(kExitStopLimit);
        log::Line("⏸️  Programm angehalten, weiter mit SIGCONT (fg)");
        log::Flush();
      },
      [] {
        if (rotator::Rotator* core = stopping_core.load()) core->Resume();
        log::Line("▶️  Programm läuft weiter");
      });
}

void StopThroughCore(rotator::Rotator& core) {
  stopping_core.store(&core);
}

}  // namespace kestrava::app
