/*
 * Reads a voltage in fixed steps, a configuration write, a wait, a pointer write and a two-byte
 * read, and maps it to degrees through the calibration. The first step that fails ends the
 * reading, and its error travels on in the result. ReadVoltage keeps mu_ for all steps;
 * StartConversion and FinishConversion lock separately, so their caller has to provide the wait in
 * between.
 */
#include "hardware/ads1115.h"

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/rig.h"

namespace kestrava::hardware {
namespace {

// Pointer 0x01 (configuration), then 0xC183: start one single-shot
// conversion of AIN0 against ground, ±6.144 V range, 128 samples per second,
// comparator off.
constexpr std::array<std::uint8_t, 3> kStartConversion{0x01, 0xC1, 0x83};
// Pointer 0x00: the conversion register.
constexpr std::array<std::uint8_t, 1> kSelectConversion{0x00};

}  // namespace

double VoltsFromRaw(std::uint8_t high, std::uint8_t low) {
  // The cast to int16_t restores the sign: bytes 0xFF 0xFF are raw -1, about -0.000125 V, not
  // 65535.
  const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
  // Stored calibrations were taken in this scale: divide first, then
  // multiply, with 4.096 and 32767.
  return static_cast<double>(raw) / 32767.0 * 4.096;
}

ADS1115::ADS1115(std::unique_ptr<I2CDevice> dev, std::unique_ptr<Calibration> calibration)
    : dev_(std::move(dev)), calibration_(std::move(calibration)) {}

Error ADS1115::StartConversion() {
  std::lock_guard lock(mu_);
  if (Error e = dev_->Write(kStartConversion)) {
    return Error::Wrap("Config schreiben fehlgeschlagen", std::move(e));
  }
  return {};
}

// The caller holds mu_; std::mutex is not recursive, so locking it here again would be undefined.
VoltageResult ADS1115::ResultLocked() {
  // Starting a conversion left the pointer at 0x01, so it has to be moved to 0x00 before the read.
  if (Error e = dev_->Write(kSelectConversion)) {
    return {0, Error::Wrap("Conversion-Adresse setzen fehlgeschlagen", std::move(e))};
  }
  std::array<std::uint8_t, 2> buf{};
  if (Error e = dev_->Read(buf)) {
    return {0, Error::Wrap("Lesen fehlgeschlagen", std::move(e))};
  }
  return {VoltsFromRaw(buf[0], buf[1]), {}};
}

VoltageResult ADS1115::ReadVoltage() {
  std::lock_guard lock(mu_);
  if (Error e = dev_->Write(kStartConversion)) {
    return {0, Error::Wrap("Config schreiben fehlgeschlagen", std::move(e))};
  }
  std::this_thread::sleep_for(kConversionWait);
  return ResultLocked();
}

AngleResult ADS1115::ToAngle(VoltageResult v) const {
  if (v.err) return {0, 0, std::move(v.err)};
  return {calibration_->Degrees(v.volts), v.volts, {}};
}

AngleResult ADS1115::FinishConversion() {
  VoltageResult v;
  {
    // The lock covers the bus only; the mapping afterwards relies on Calibration's own
    // synchronisation.
    std::lock_guard lock(mu_);
    v = ResultLocked();
  }
  return ToAngle(std::move(v));
}

AngleResult ADS1115::ReadAngle() {
  return ToAngle(ReadVoltage());
}

void ADS1115::Close() {
  std::lock_guard lock(mu_);
  dev_->Close();
}

NewADS1115Result NewADS1115On(I2COpenResult opened, const std::string& calibration_file) {
  if (opened.err) return {nullptr, Error::Wrap("I2C-Init fehlgeschlagen", std::move(opened.err))};
  auto calibration = LoadCalibration(calibration_file);
  return {std::make_unique<ADS1115>(std::move(opened.dev), std::move(calibration)), {}};
}

NewADS1115Result NewADS1115(int bus, std::uint8_t addr) {
  return NewADS1115On(rig::OpenI2C(bus, addr));
}

}  // namespace kestrava::hardware
