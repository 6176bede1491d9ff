// How an operation of the rotator ended, when not done: a kind (Fault), the
// text a client is told, and a stable code. The texts are what the service
// says (German); the codes are what a page in another language translates,
// so neither depends on the wording of the other. A code, once given, is
// never changed or reused.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kestrava::rotator {

// Why an operation did not happen: the caller's values are unusable, the
// rotator could not do it (a failed reading, a file that cannot be written),
// or it will not do it as things stand (no valid calibration, a latched
// guard) until the operator acts.
enum class Fault { None, BadInput, Failed, Refused };

// One way an operation can end undone.
struct Reason {
  std::string_view code;
  Fault fault;
  std::string_view text;
};

// Every reason, one line each: a new outcome is one more line here.
// clang-format off
inline constexpr Reason kBadAngle{"bad-angle", Fault::BadInput, "Ungültiger Winkel"};
inline constexpr Reason kBadLocator{"bad-locator", Fault::BadInput, "Ungültiger Locator"};
inline constexpr Reason kSamePlace{"same-place", Fault::BadInput, "Gleicher Standort – keine Richtung berechenbar"};
inline constexpr Reason kBadDirection{"bad-direction", Fault::BadInput, "Ungültige Richtung"};
inline constexpr Reason kEndStop{"end-stop", Fault::BadInput, "Endanschlag"};
inline constexpr Reason kBadCalibrationEnd{"bad-calibration-end", Fault::BadInput, "Ungültiger Typ"};
inline constexpr Reason kBadPowerAction{"bad-power-action", Fault::BadInput, "Ungültige action"};
inline constexpr Reason kNoCalibration{"no-calibration", Fault::Refused, "Keine gültige Kalibrierung"};
inline constexpr Reason kCalibrationBroken{"calibration-broken", Fault::Failed, "Kalibrierung ungültig"};
inline constexpr Reason kVoltageUnread{"voltage-unread", Fault::Failed, "Fehler beim Lesen der Spannung"};
inline constexpr Reason kSaveFailed{"save-failed", Fault::Failed, "Fehler beim Speichern"};
inline constexpr Reason kNoSuchPoint{"no-such-point", Fault::BadInput, "Kein Kalibrierpunkt bei diesem Winkel"};
// A command that waited for its reading when a STOP came first.
inline constexpr Reason kStopped{"stopped", Fault::Refused, "Gestoppt"};
// A target while a manual motion is under way: the manual motion wins.
inline constexpr Reason kManualActive{"manual-active", Fault::Refused, "Handbetrieb aktiv – Ziel nicht übernommen"};
// A motion command while the process is being suspended (Ctrl-Z).
inline constexpr Reason kSuspended{"suspended", Fault::Refused, "Programm wird angehalten"};
// clang-format on

// Reasons whose text comes with the event: the code stays, the text is the
// line of the guard or the reading's error.
inline constexpr std::string_view kGuardLatched = "guard-latched";
inline constexpr std::string_view kReadingFailed = "reading-failed";

struct Outcome {
  Fault fault = Fault::None;
  std::string text;  // what a client is told; empty when done
  std::string code;  // see Reason; empty when done
  Outcome() = default;
  Outcome(const Reason& r) : fault(r.fault), text(r.text), code(r.code) {}  // NOLINT: implicit
  // A text of its own (without a code, the page shows the text as it is).
  Outcome(Fault f, std::string t, std::string_view c = {})
      : fault(f), text(std::move(t)), code(c) {}
  explicit operator bool() const { return fault != Fault::None; }
};

}  // namespace kestrava::rotator
