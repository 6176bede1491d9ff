// The angle sensor: a potentiometer on the mast read by an ADS1115 converter
// on the I2C bus, one single-shot conversion per reading, turned into an
// azimuth by the two-point calibration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hardware/calibration.h"
#include "platform/error.h"
#include "platform/i2c.h"

namespace kestrava::hardware {

// A conversion takes about 7.8 ms; the ready bit is not polled.
inline constexpr auto kConversionWait = std::chrono::milliseconds(10);

// On an error the numbers are 0.
struct VoltageResult {
  double volts;
  Error err;
};
struct AngleResult {
  double degrees;
  double volts;
  Error err;
};

class ADS1115 {
 public:
  ADS1115(std::unique_ptr<I2CDevice> dev, std::unique_ptr<Calibration> calibration);
  ADS1115(const ADS1115&) = delete;
  ADS1115& operator=(const ADS1115&) = delete;

  // One fresh conversion; blocks for at least 10 ms. Safe to call from
  // several threads: conversions on the device never interleave.
  VoltageResult ReadVoltage();
  // One conversion mapped by the calibration as it is at this call:
  // (v - min) / (max - min) * 360, not clamped; a pair that is no
  // calibration (equal ends, say) maps as the default does
  // (Calibration::Degrees).
  AngleResult ReadAngle();
  // The two halves of one conversion, for a caller that waits the
  // conversion time itself (the control loop, with a timer): the
  // configuration write that starts it, and, at least kConversionWait later,
  // the result mapped by the calibration as it is then.
  Error StartConversion();
  AngleResult FinishConversion();
  // Closes the device; readings after it fail.
  void Close();
  // The live record, changed in place by the calibration writers.
  Calibration& calibration() { return *calibration_; }

 private:
  // The result of the conversion started last: pointer write, then read.
  VoltageResult ResultLocked();
  AngleResult ToAngle(VoltageResult v) const;

  // Held from the configuration write to the end of the read: the chip has
  // one register pointer, so an interleaved conversion would read the
  // configuration register instead of the result.
  std::mutex mu_;
  std::unique_ptr<I2CDevice> dev_;
  std::unique_ptr<Calibration> calibration_;
};

struct NewADS1115Result {
  std::unique_ptr<ADS1115> ads;
  Error err;
};

// Opens the converter through the binary's rig, then loads "calibration.json".
NewADS1115Result NewADS1115(int bus, std::uint8_t addr);
// The same over a device already opened (or failed to open): a failed open
// gives "I2C-Init fehlgeschlagen: <cause>" and loads no calibration.
NewADS1115Result NewADS1115On(I2COpenResult opened,
                              const std::string& calibration_file = "calibration.json");

// The conversion register's two bytes (high first) in the system's volt
// scale: raw / 32767 * 4.096, so raw 32767 is exactly 4.096.
double VoltsFromRaw(std::uint8_t high, std::uint8_t low);

}  // namespace kestrava::hardware
