/*
 * Turns four command-line flags into a motor with its brake line attached and into the brake times
 * of the core. The constructor registers the flags and keeps pointers to their values, which the
 * other methods read, so those belong after parsing. Each numeric flag carries a check that
 * returns the reason for a refusal, or an empty string to accept.
 */
#include "app/brake_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/log.h"
#include "platform/wiring.h"
#include "rotator/brake.h"

namespace kestrava::app {
namespace {

// The flag holds a double, so whole numbers need a test of their own: 250 passes, 2.5 fails
// because its floor is 2, and NaN fails because it differs from itself.
std::string WholeMs(double ms) {
  if (ms < 0 || ms > 10000 || ms != std::floor(ms)) return "not a whole number in 0…10000";
  return "";
}

}  // namespace

BrakeOptions::BrakeOptions(FlagSet& flags)
    : pin_(flags.Float("brake-pin", -1,
                       "GPIO-Pin (BCM) der Bremse am Mast: vor dem Fahren gelöst, nach dem "
                       "Stillstand angezogen (-1: keine Bremse)",
                       [](double pin) -> std::string {
                         // Has to come before the range test, which would refuse -1 as negative.
                         if (pin == -1) return "";
                         if (pin < 0 || pin > 27 || pin != std::floor(pin))
                           return "not a whole number in 0…27";
                         if (pin == wiring::kIn1 || pin == wiring::kIn2 || pin == wiring::kEnable)
                           return "a line of the H-bridge";
                         return "";
                       })),
      active_(flags.String("brake-active", "high",
                           "Pegel, der die Bremse löst: high oder low")),
      release_ms_(flags.Float("brake-release-ms", rotator::kDefaultBrakeReleaseMs,
                              "Zeit in ms, die die Bremse gelöst ist, bevor der Motor fährt",
                              WholeMs)),
      engage_ms_(flags.Float("brake-engage-ms", rotator::kDefaultBrakeEngageMs,
                             "Zeit in ms nach dem Stillstand des Mastes, bis die Bremse "
                             "angezogen wird",
                             WholeMs)) {}

std::string BrakeOptions::Check() const {
  if (*active_ == "high" || *active_ == "low") return "";
  // The value is shown only when it holds nothing a terminal would act on.
  const bool plain = std::all_of(active_->begin(), active_->end(), [](char c) {
    // Bytes of 0x80 and above fail here whether char is signed or not, so a value with an umlaut
    // is left out of the message.
    return c > ' ' && c < 0x7f && c != '"' && c != '\\';
  });
  return plain ? "invalid value \"" + *active_ + "\" for flag -brake-active: high or low"
               : "invalid value for flag -brake-active: high or low";
}

std::unique_ptr<hardware::Motor> BrakeOptions::NewMotor() const {
  std::unique_ptr<hardware::Motor> motor = hardware::NewMotor();
  if (*pin_ < 0) return motor;
  // The pin's check leaves whole numbers from 0 to 27 at this point, so the cast loses nothing.
  if (Error err = motor->AttachBrake(static_cast<std::uint8_t>(*pin_), *active_ == "high")) {
    log::Fatalf("GPIO konnte nicht geöffnet werden: {}", err);
  }
  return motor;
}

void BrakeOptions::Configure(rotator::Rotator& core) const {
  core.SetBrakeTimes(std::chrono::milliseconds(static_cast<long>(*release_ms_)),
                     std::chrono::milliseconds(static_cast<long>(*engage_ms_)));
}

}  // namespace kestrava::app
