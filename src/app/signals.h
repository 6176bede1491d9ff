#pragma once

#include <memory>

#include "platform/signals.h"

namespace kestrava::hardware {
class Motor;
}
namespace kestrava::rotator {
class Rotator;
}

namespace kestrava::app {

// From this call on SIGINT, SIGTERM, SIGHUP and SIGQUIT no longer end the
// process by themselves: the first one stops the motor softly, releases the
// GPIO and ends the process with status 0. SIGTSTP (Ctrl-Z) stops the motor
// softly before the process stops, and the motor stays idle when it goes on
// (SIGCONT); SIGTTIN and SIGTTOU are ignored. It must be called while the
// calling thread is the only one, so that no thread is left with the
// signals unblocked. The watcher lives as long as the returned object; the
// program keeps it until the process ends.
[[nodiscard]] std::unique_ptr<StopSignalWatcher> StartSignalWatcher(hardware::Motor& motor);
// Once the rotator core runs, the watcher's soft stop is the core's: the
// control loop ramps the motor down before the motor closes. The core lives
// until the process ends.
void StopThroughCore(rotator::Rotator& core);

// A fatal signal (SIGSEGV, SIGABRT, SIGUSR1, SIGALRM and every other one
// whose default action ends the process, platform/signals.h) drives the
// three motor lines low and applies the brake before the process dies by it:
// the board keeps a line's level after the program has gone, and nothing
// would stop a driving bridge or hold a released mast.
void InstallFatalSignalHandlers(hardware::Motor& motor);

}  // namespace kestrava::app
