// The two calibration voltages that map the sensor voltage onto 0–360°, and
// the file "calibration.json" that keeps them between runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrava::hardware {

// The converter's range in the system's volt scale (raw / 32767 * 4.096):
// raw -32768 to 32767.
inline constexpr double kLowestVolts = -32768.0 / 32767.0 * 4.096;
inline constexpr double kHighestVolts = 4.096;
// The two end points of a calibration lie at least this far apart: closer
// ones are one position, and every angle would be noise.
inline constexpr double kMinCalibrationSpan = 0.1;
// The built-in mapping, a guess about the wiring: 0 V at 0°, 3.3 V at 360°.
inline constexpr double kDefaultMinVoltage = 0;
inline constexpr double kDefaultMaxVoltage = 3.3;

// Why two voltages cannot serve as the end points of a calibration; empty
// when they can: both finite, within the converter's range and at least
// kMinCalibrationSpan apart. Either order serves (a potentiometer wired the
// other way round gives the higher voltage at 0°).
std::string CalibrationProblem(double min_voltage, double max_voltage);

// A point between the ends: the mast stood at `degrees` (from a compass or a
// known landmark) when the sensor gave `volts`. With points the angle is
// straight between neighbouring points instead of between the two ends.
struct CalibrationPoint {
  double degrees;
  double volts;
  bool operator==(const CalibrationPoint&) const = default;
};
// At most this many points besides the ends.
inline constexpr std::size_t kMaxCalibrationPoints = 32;
// A point closer than this to another one (or to an end) takes its place.
inline constexpr double kSamePointDegrees = 0.5;

// Why points cannot serve with these ends; empty when they can: each point
// within the mast's range and the converter's, and the voltages of all
// points and both ends, taken in the order of their angles (0° for
// min_voltage, 360° for max_voltage), rising or falling throughout as the
// ends do, each at least kMinCalibrationSpan from its neighbour. Assumes
// the ends themselves are valid (CalibrationProblem).
std::string PointsProblem(double min_voltage, double max_voltage,
                          const std::vector<CalibrationPoint>& points);

// One live record shared by the angle sensor and the two calibration writers.
// Each value is read and written whole, so an angle computation that overlaps
// a change sees either the old or the new value, never a torn one.
//
// A record is a measurement only when both its end points were measured (a
// file that held a valid pair, or an end point taken on this rig); the
// built-in default is a guess about the wiring. Only a measured, valid
// record may steer a motion (Valid).
class Calibration {
 public:
  // `measured`: both points were measured; false for the default.
  Calibration(double min_voltage, double max_voltage, bool measured = true);

  double MinVoltage() const { return min_voltage_.load(); }
  double MaxVoltage() const { return max_voltage_.load(); }
  // A new end point, measured from here on.
  void SetMinVoltage(double v) {
    min_voltage_.store(v);
    min_measured_.store(true);
  }
  void SetMaxVoltage(double v) {
    max_voltage_.store(v);
    max_measured_.store(true);
  }
  // The angle of `volts`: (v - min) / (max - min) * 360, not clamped; with
  // points, straight between the two neighbouring points (or ends) instead,
  // and beyond the outermost ones along the outermost piece. A pair that is
  // no calibration (CalibrationProblem), such as both ends taken at one
  // place, maps as the built-in default does, as the same pair loaded from
  // the file would: the angle stays a number to drive by hand. Points that
  // do not fit the ends (PointsProblem) are left out of the mapping.
  double Degrees(double volts) const;

  // The points between the ends, in rising angle.
  std::vector<CalibrationPoint> Points() const;
  // Takes a point, in place of one within kSamePointDegrees of it; the
  // reason it is refused (the points stay as they were), empty when taken.
  // A point must fit the ends as they are (PointsProblem).
  std::string AddPoint(CalibrationPoint p);
  // Removes the point within kSamePointDegrees of `degrees`; false if none.
  bool RemovePoint(double degrees);
  // Replaces all points (loading the file), unchecked: Problem tells.
  void SetPoints(std::vector<CalibrationPoint> points);
  // Why the record may not steer a motion; empty when it may.
  std::string Problem() const;
  bool Valid() const { return Problem().empty(); }

  // Replaces the file with the four-line text of EncodeCalibration. An empty
  // Error on success; a value that is not finite is refused and the file
  // left as it was. Overlapping calls are serialised. Logs nothing.
  Error Save(const std::string& filename) const;

 private:
  std::atomic<double> min_voltage_;
  std::atomic<double> max_voltage_;
  std::atomic<bool> min_measured_;
  std::atomic<bool> max_measured_;
  mutable std::mutex points_mu_;
  std::vector<CalibrationPoint> points_;  // guarded by points_mu_, in rising angle
};

// (0, 3.3), not measured; a new record on every call.
std::unique_ptr<Calibration> DefaultCalibration();

// The record from the file; never fails. An unreadable file gives the
// default with the warning "Keine Kalibrierungsdatei gefunden", a file that
// does not decode gives the default with the warning "Fehler beim Lesen der
// Kalibrierung" and the reason, and a file whose pair is no calibration (a
// key missing, out of range, too close) the default with the warning
// "Ungültige Kalibrierung" and the reason.
std::unique_ptr<Calibration> LoadCalibration(const std::string& filename);

// The exact text Save writes, or an error for a non-finite value. Without
// points it is the four lines of a file of the two ends; points add the key
// "points" after them, a list of {"degrees": …, "volts": …}, which a reader
// of the ends alone skips.
struct EncodeResult {
  std::string text;
  Error err;
};
EncodeResult EncodeCalibration(double min_voltage, double max_voltage,
                               const std::vector<CalibrationPoint>& points = {});

// The pair the file's text decodes to, or the reason it does not decode.
// Missing keys (and null values) read as 0 and are told apart by the flags.
// The points are read apart from the ends: a list that is not one of
// points leaves `points` empty and says why in `points_err`, and the ends
// stand.
struct DecodeResult {
  double min_voltage = 0;
  double max_voltage = 0;
  bool has_min = false;
  bool has_max = false;
  Error err;
  std::vector<CalibrationPoint> points;
  std::string points_err;
};
DecodeResult DecodeCalibration(std::string_view text);

}  // namespace kestrava::hardware
