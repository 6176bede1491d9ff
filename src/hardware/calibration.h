// The two calibration voltages that map the sensor voltage onto 0–360°, and
// the file "calibration.json" that keeps them between runs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrava::hardware {

// One live record shared by the angle sensor and the two calibration writers.
// Each value is read and written whole, so an angle computation that overlaps
// a change sees either the old or the new value, never a torn one.
class Calibration {
 public:
  Calibration(double min_voltage, double max_voltage);

  double MinVoltage() const { return min_voltage_.load(); }
  double MaxVoltage() const { return max_voltage_.load(); }
  void SetMinVoltage(double v) { min_voltage_.store(v); }
  void SetMaxVoltage(double v) { max_voltage_.store(v); }

  // Replaces the file with the four-line text of EncodeCalibration. An empty
  // Error on success; a value that is not finite is refused and the file
  // left as it was. Overlapping calls are serialised. Logs nothing.
  Error Save(const std::string& filename) const;

 private:
  std::atomic<double> min_voltage_;
  std::atomic<double> max_voltage_;
};

// (0, 3.3), a new record on every call.
std::unique_ptr<Calibration> DefaultCalibration();

// The record from the file; never fails. An unreadable file gives the
// default with the warning "Keine Kalibrierungsdatei gefunden", a file that
// does not decode gives the default with the warning "Fehler beim Lesen der
// Kalibrierung" and the reason. Missing keys read as 0.
std::unique_ptr<Calibration> LoadCalibration(const std::string& filename);

// The exact text Save writes, or an error for a non-finite value.
struct EncodeResult {
  std::string text;
  Error err;
};
EncodeResult EncodeCalibration(double min_voltage, double max_voltage);

// The pair the file's text decodes to, or the reason it does not decode.
struct DecodeResult {
  double min_voltage = 0;
  double max_voltage = 0;
  Error err;
};
DecodeResult DecodeCalibration(std::string_view text);

}  // namespace kestrava::hardware
