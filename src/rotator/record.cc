/*
 * Sets and clears the guard latch, logs the calibration's validity when it flips, and gathers what
 * holds the rotator back.
 */
#include "rotator/record.h"

#include "hardware/calibration.h"
#include "platform/log.h"

namespace kestrava::rotator {

void Latch::Set(Direction dir, const std::string& line, bool both) {
  // Passing Stop would leave the latch off, since On() tests only this field.
  dir_ = dir;
  both_ = both;
  line_ = line;
}

void Latch::Clear() {
  dir_ = Direction::Stop;
  both_ = false;
  line_.clear();
}

void Record::NoteCalibration(const hardware::Calibration& cal) {
  const std::string problem = cal.Problem();
  // An unset optional equals neither bool, so the first call gets past this; later, a changed
  // problem text alone logs nothing.
  if (calibrated_ == problem.empty()) return;
  // A valid calibration at start goes without a line.
  const bool first = !calibrated_.has_value();
  calibrated_ = problem.empty();
  if (*calibrated_) {
    if (first) return;
    log::Line("✅ Kalibrierung gültig – automatische Bewegungen freigegeben");
  } else {
    log::Printf(
        "⚠️  Keine gültige Kalibrierung ({}) – Ziele gesperrt, bitte beide Anschläge "
        "kalibrieren",
        problem);
  }
}

Hindrance Record::Hindrances(const hardware::Calibration& cal) const {
  // Filled by position, so the order must match Hindrance's fields.
  return {cal.Problem(), latch.line(), fault_};
}

}  // namespace kestrava::rotator
