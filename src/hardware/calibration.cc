// The calibration record: the two ends and the points between them, what
// makes them usable, and the angle they give a voltage. calibration_file.cc
// reads and writes calibration.json.
#include "hardware/calibration.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/format.h"
#include "platform/wiring.h"

namespace kestrava::hardware {
namespace {

// The ends and the points in rising angle.
std::vector<CalibrationPoint> AllPoints(double min_voltage, double max_voltage,
                                        const std::vector<CalibrationPoint>& points) {
  // A point may lie past 360° where the wiring limits allow it, so the ends are sorted in with the
  // rest rather than put first and last.
  std::vector<CalibrationPoint> all = points;
  all.push_back({0, min_voltage});
  all.push_back({360, max_voltage});
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.degrees < b.degrees; });
  return all;
}

std::string PointText(const CalibrationPoint& p) {
  return fmt::format("{}° ({} V)", Fixed(p.degrees, 1), Fixed(p.volts, 3));
}

}  // namespace

std::string CalibrationProblem(double min_voltage, double max_voltage) {
  for (auto [key, v] : {std::pair{"min_voltage", min_voltage}, {"max_voltage", max_voltage}}) {
    // Tested first, because NaN compares false with both limits and with the span and would pass
    // as valid.
    if (!std::isfinite(v)) return fmt::format("{} ist keine endliche Zahl", key);
    if (v < kLowestVolts || v > kHighestVolts) {
      return fmt::format("{} = {} V liegt außerhalb des Messbereichs ({} V bis {} V)", key,
                         Fixed(v, 3), Fixed(kLowestVolts, 3), Fixed(kHighestVolts, 3));
    }
  }
  if (std::fabs(max_voltage - min_voltage) < kMinCalibrationSpan) {
    return fmt::format("Minimum und Maximum liegen weniger als {} V auseinander ({} V, {} V)",
                       Fixed(kMinCalibrationSpan, 1), Fixed(min_voltage, 3), Fixed(max_voltage, 3));
  }
  return "";
}

std::string PointsProblem(double min_voltage, double max_voltage,
                          const std::vector<CalibrationPoint>& points) {
  if (points.size() > kMaxCalibrationPoints) {
    return fmt::format("höchstens {} Kalibrierpunkte", kMaxCalibrationPoints);
  }
  for (const CalibrationPoint& p : points) {
    if (!std::isfinite(p.degrees) || !std::isfinite(p.volts)) {
      return "ein Kalibrierpunkt ist keine endliche Zahl";
    }
    if (p.degrees < wiring::kLeftLimit || p.degrees > wiring::kRightLimit) {
      return fmt::format("Kalibrierpunkt {} liegt außerhalb des Drehbereichs ({}° bis {}°)",
                         PointText(p), wiring::kLeftLimit, wiring::kRightLimit);
    }
    if (p.volts < kLowestVolts || p.volts > kHighestVolts) {
      return fmt::format("Kalibrierpunkt {} liegt außerhalb des Messbereichs", PointText(p));
    }
  }
  // The sign turns a falling calibration into a rising one, so one comparison serves both: with
  // 3.0 V at 0° and 0.3 V at 360°, a point of 1.6 V gives steps of 1.4 and 1.3.
  const double sign = max_voltage >= min_voltage ? 1 : -1;
  const auto all = AllPoints(min_voltage, max_voltage, points);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const CalibrationPoint& a = all[i - 1];
    const CalibrationPoint& b = all[i];
    // Both ends are in the list, so a point less than 0.5° from 0° or 360° is caught here too.
    if (b.degrees - a.degrees < kSamePointDegrees) {
      return fmt::format("Kalibrierpunkte {} und {} liegen am selben Winkel", PointText(a),
                         PointText(b));
    }
    // Catches a wrong direction as well as too small a step: rising from 1.0 V, both 0.8 V (-0.2)
    // and 1.05 V (0.05) stay below 0.1. Degrees divides by this difference and relies on it not
    // being zero.
    if ((b.volts - a.volts) * sign < kMinCalibrationSpan) {
      return fmt::format(
          "Kalibrierpunkte {} und {} passen nicht zusammen: die Spannung muss mit dem Winkel "
          "stetig {}, mindestens {} V von Punkt zu Punkt",
          PointText(a), PointText(b), sign > 0 ? "steigen" : "fallen",
          Fixed(kMinCalibrationSpan, 1));
    }
  }
  return "";
}

Calibration::Calibration(double min_voltage, double max_voltage, bool measured)
    : min_voltage_(min_voltage),
      max_voltage_(max_voltage),
      min_measured_(measured),
      max_measured_(measured) {}

std::string Calibration::Problem() const {
  const bool min_measured = min_measured_.load();
  const bool max_measured = max_measured_.load();
  if (!min_measured && !max_measured) return "nicht kalibriert";
  if (!min_measured) return "Minimum nicht kalibriert";
  if (!max_measured) return "Maximum nicht kalibriert";
  const double min = MinVoltage();
  const double max = MaxVoltage();
  if (std::string problem = CalibrationProblem(min, max); !problem.empty()) return problem;
  return PointsProblem(min, max, Points());
}

std::vector<CalibrationPoint> Calibration::Points() const {
  // Hands out a copy, so callers work on it without the lock. The mutex is not recursive: a method
  // that holds it has to use points_ directly.
  std::lock_guard lock(points_mu_);
  return points_;
}

std::string Calibration::AddPoint(CalibrationPoint p) {
  const double min = MinVoltage();
  const double max = MaxVoltage();
  std::string problem = min_measured_.load() && max_measured_.load() ? CalibrationProblem(min, max)
                                                                      : "nicht kalibriert";
  if (!problem.empty()) return "Erst beide Endpunkte kalibrieren: " + problem;
  if (std::isfinite(p.degrees) && (std::fabs(p.degrees) < kSamePointDegrees ||
                                   std::fabs(p.degrees - 360) < kSamePointDegrees)) {
    return "0° und 360° sind die Endpunkte: diese bitte als Minimum oder Maximum kalibrieren";
  }
  // Held from the copy to the assignment, so that two overlapping calls cannot lose each other's
  // point.
  std::lock_guard lock(points_mu_);
  std::vector<CalibrationPoint> points;
  for (const CalibrationPoint& q : points_) {
    // Drops each point the new one replaces, possibly two: 90.3° displaces both 90.0° and 90.6°,
    // while a distance of exactly 0.5° keeps the old one.
    if (std::fabs(q.degrees - p.degrees) >= kSamePointDegrees) points.push_back(q);
  }
  points.push_back(p);
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.degrees < b.degrees; });
  // Checked on the copy, so a refusal leaves points_ alone, and after the replacement, so a full
  // list of 32 can still take a new value for one of its points.
  problem = PointsProblem(min, max, points);
  if (!problem.empty()) return problem;
  points_ = std::move(points);
  return "";
}

bool Calibration::RemovePoint(double degrees) {
  std::lock_guard lock(points_mu_);
  // Takes the first match in rising angle: with points at 90.0° and 90.6°, 90.3° removes the one
  // at 90.0°.
  const auto it = std::find_if(points_.begin(), points_.end(), [&](const auto& q) {
    return std::fabs(q.degrees - degrees) < kSamePointDegrees;
  });
  if (it == points_.end()) return false;
  points_.erase(it);
  return true;
}

void Calibration::SetPoints(std::vector<CalibrationPoint> points) {
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.degrees < b.degrees; });
  std::lock_guard lock(points_mu_);
  points_ = std::move(points);
}

double Calibration::Degrees(double volts) const {
  double min = MinVoltage();
  double max = MaxVoltage();
  // The same test as CalibrationProblem's, without its text.
  const bool usable = std::isfinite(min) && std::isfinite(max) && min >= kLowestVolts &&
                      min <= kHighestVolts && max >= kLowestVolts && max <= kHighestVolts &&
                      std::fabs(max - min) >= kMinCalibrationSpan;
  // The points belong to the record's own ends, so they are ignored with the default pair.
  if (!usable) {
    min = kDefaultMinVoltage;
    max = kDefaultMaxVoltage;
  } else if (const auto points = Points(); !points.empty() && PointsProblem(min, max, points).empty()) {
    // The two neighbouring points, or the outermost piece beyond them.
    const auto all = AllPoints(min, max, points);
    const double sign = max >= min ? 1 : -1;
    // Index of the upper neighbour. With 0 V at 0°, 1.5 V at 180° and 3.3 V at 360°, a reading of
    // 2.4 V moves i to 2 and gives 180 + 0.9 / 1.8 * 180 = 270°. Starting at 1 and stopping at the
    // last index extends the outer pieces beyond their ends.
    std::size_t i = 1;
    while (i + 1 < all.size() && (volts - all[i].volts) * sign > 0) ++i;
    const CalibrationPoint& a = all[i - 1];
    const CalibrationPoint& b = all[i];
    return a.degrees + (volts - a.volts) / (b.volts - a.volts) * (b.degrees - a.degrees);
  }
  // A falling pair needs no special case: for 3.0 V and 1.0 V, 2.5 V gives -0.5 / -2.0 * 360 =
  // 90°.
  return (volts - min) / (max - min) * 360;
}

std::unique_ptr<Calibration> DefaultCalibration() {
  // Unmeasured, so Problem reports it until both setters have been called.
  return std::make_unique<Calibration>(kDefaultMinVoltage, kDefaultMaxVoltage, false);
}

}  // namespace kestrava::hardware
