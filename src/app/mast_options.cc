/*
 * Brings the mast's command-line options together with the settings file and passes the result to
 * the motor and the core. The constructor registers the flags, Load notes which of them were given
 * and merges them with the stored settings into view_.running, and NewMotor builds the motor from
 * that merged state. Load therefore has to run after parsing and before NewMotor. ForCore is
 * independent of the class: it translates settings into what the core takes, either in full or as
 * the difference from an earlier state.
 */
#include "app/mast_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/log.h"
#include "platform/wiring.h"
#include "rotator/brake.h"
#include "rotator/rotator.h"
#include "rotator/rules.h"
#include "rotator/tracking.h"

namespace kestrava::app {
namespace {

// Both bounds are accepted. NaN passes the two range comparisons but fails the last one, as it is
// unequal to itself.
std::string WholeIn(double v, double min, double max) {
  if (v < min || v > max || v != std::floor(v)) {
    return fmt::format("not a whole number in {}…{}", min, max);
  }
  return "";
}

// Gives the option as typed, with its dash: "brake_release_ms" becomes "-brake-release-ms".
std::string OptionOf(const std::string& key) {
  std::string option = "-" + key;
  std::replace(option.begin(), option.end(), '_', '-');
  return option;
}

}  // namespace

// The keys of numbers_ are the setting names with underscores, and Load reads the values back
// under the same keys, so a renamed key has to change in both places.
MastOptions::MastOptions(FlagSet& flags) {
  numbers_["park"] = flags.Float("park", 0, "Parkposition in Grad für den rotctld-Befehl K",
                                 [](double deg) -> std::string {
                                   if (deg < rotator::kLeftLimit || deg > rotator::kRightLimit)
                                     return "outside -90…450";
                                   return "";
                                 });
  numbers_["track_band"] = flags.Float(
      "track-band", rotator::tracking::kDefaultBand,
      "Nachführband in Grad: beim Verfolgen startet der Motor erst, wenn das Ziel weiter abweicht",
      [](double deg) -> std::string {
        if (deg < 0.5 || deg > 45) return "outside 0.5…45";
        return "";
      });
  numbers_["min_duty"] = flags.Float(
      "min-duty", rotator::kDefaultMinDuty,
      "Mindest-Tastgrad in Prozent, bei dem der Motor den Mast noch dreht: die Regelung fährt nie "
      "langsamer",
      [](double d) { return WholeIn(d, 1, 100); });
  numbers_["reverse_delay_ms"] = flags.Float(
      "reverse-delay-ms", 0,
      "Pause in ms mit allen Motor-Pins auf Low, bevor der Motor in die Gegenrichtung fährt "
      "(Relais-Brücken)",
      [](double ms) { return WholeIn(ms, 0, 10000); });
  numbers_["brake_pin"] = flags.Float(
      "brake-pin", -1,
      "GPIO-Pin (BCM) der Bremse am Mast: vor dem Fahren gelöst, nach dem Stillstand angezogen "
      "(-1: keine Bremse)",
      [](double pin) -> std::string {
        // Accepted ahead of the range test, which would turn -1 away as negative.
        if (pin == -1) return "";
        if (pin < 0 || pin > 27 || pin != std::floor(pin)) return "not a whole number in 0…27";
        if (pin == wiring::kIn1 || pin == wiring::kIn2 || pin == wiring::kEnable)
          return "a line of the H-bridge";
        return "";
      });
  active_ = flags.String("brake-active", "high", "Pegel, der die Bremse löst: high oder low");
  numbers_["brake_release_ms"] =
      flags.Float("brake-release-ms", rotator::kDefaultBrakeReleaseMs,
                  "Zeit in ms, die die Bremse gelöst ist, bevor der Motor fährt",
                  [](double ms) { return WholeIn(ms, 0, 10000); });
  numbers_["brake_engage_ms"] =
      flags.Float("brake-engage-ms", rotator::kDefaultBrakeEngageMs,
                  "Zeit in ms nach dem Stillstand des Mastes, bis die Bremse angezogen wird",
                  [](double ms) { return WholeIn(ms, 0, 10000); });
}

std::string MastOptions::Check() const {
  if (*active_ == "high" || *active_ == "low") return "";
  // The value is shown only when it holds nothing a terminal would act on.
  const bool plain = std::all_of(active_->begin(), active_->end(), [](char c) {
    // One space, quote, backslash, control character or non-ASCII byte is enough to keep the value
    // out of the message.
    return c > ' ' && c < 0x7f && c != '"' && c != '\\';
  });
  return plain ? "invalid value \"" + *active_ + "\" for flag -brake-active: high or low"
               : "invalid value for flag -brake-active: high or low";
}

void MastOptions::Load(const FlagSet& flags, const std::string& file) {
  // Emptied first so that a repeated Load does not keep marks from the one before.
  view_.fixed.clear();
  for (const std::string& key : service::SettingKeys()) {
    const std::string option = OptionOf(key);
    // The flag set is asked for the name without its dash, while view_.fixed records it with the
    // dash.
    if (flags.Given(option.substr(1))) view_.fixed[key] = option;
  }
  // The values are copied whether or not the flag was given, defaults included; view_.fixed is
  // what tells the two apart when WithOptions merges them.
  options_.park = *numbers_["park"];
  options_.track_band = *numbers_["track_band"];
  options_.min_duty = *numbers_["min_duty"];
  options_.reverse_delay_ms = *numbers_["reverse_delay_ms"];
  options_.brake_pin = *numbers_["brake_pin"];
  options_.brake_active = *active_;
  options_.brake_release_ms = *numbers_["brake_release_ms"];
  options_.brake_engage_ms = *numbers_["brake_engage_ms"];
  // The file's own values stay in view_.stored, separate from the merged ones in view_.running.
  view_.stored = service::LoadSettings(file);
  view_.running = service::WithOptions(view_.stored, options_, view_.fixed);
}

std::unique_ptr<hardware::Motor> MastOptions::NewMotor() const {
  std::unique_ptr<hardware::Motor> motor = hardware::NewMotor();
  // Pin and level come from the merged settings rather than straight from the flags.
  const service::Settings& s = view_.running;
  if (s.brake_pin < 0) return motor;
  if (Error err =
          motor->AttachBrake(static_cast<std::uint8_t>(s.brake_pin), s.brake_active == "high")) {
    log::Fatalf("GPIO konnte nicht geöffnet werden: {}", err);
  }
  return motor;
}

// Without an earlier state every field handled here is filled in. With one, a field that did not
// change is left as MastSettings creates it: if only track_band went from 3 to 5, only
// m.track_band is assigned. A change of brake_pin or brake_active is not passed on here, as those
// two are used when NewMotor attaches the line.
rotator::MastSettings ForCore(const service::Settings& after, const service::Settings* before) {
  using std::chrono::milliseconds;
  // The pointer to member lets one test serve all the double fields; a null before counts as
  // changed and is tested first, so it is not dereferenced.
  auto changed = [before](double service::Settings::*field, const service::Settings& a) {
    return !before || before->*field != a.*field;
  };
  rotator::MastSettings m;
  if (changed(&service::Settings::park, after)) m.park = after.park;
  if (changed(&service::Settings::track_band, after)) m.track_band = after.track_band;
  if (changed(&service::Settings::min_duty, after)) m.min_duty = static_cast<int>(after.min_duty);
  if (changed(&service::Settings::reverse_delay_ms, after)) {
    m.reverse_delay = milliseconds(static_cast<long>(after.reverse_delay_ms));
  }
  // The two times travel as a pair, so a change to one sends the other along: release going from
  // 300 to 500 with engage at 200 gives {500 ms, 200 ms}.
  if (changed(&service::Settings::brake_release_ms, after) ||
      changed(&service::Settings::brake_engage_ms, after)) {
    m.brake = {milliseconds(static_cast<long>(after.brake_release_ms)),
               milliseconds(static_cast<long>(after.brake_engage_ms))};
  }
  return m;
}

}  // namespace kestrava::app
