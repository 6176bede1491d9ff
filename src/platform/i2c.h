// I2C device access: one device on one bus at one 7-bit address. Each Write is
// one plain write (one I2C write transfer), each Read one plain read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace kestrava {

class I2CDevice {
 public:
  virtual ~I2CDevice() = default;
  virtual Error Write(std::span<const std::uint8_t> bytes) = 0;
  virtual Error Read(std::span<std::uint8_t> buffer) = 0;
  // Closes the device; closing twice is harmless. The result is not used.
  virtual void Close() = 0;
};

struct I2COpenResult {
  std::unique_ptr<I2CDevice> dev;
  Error err;
};

// Diagnostic output of the I2C layer. At Debug every transfer logs a line; at
// Info (what start-up sets) it prints nothing.
enum class I2CLogLevel { Debug, Info };
void SetI2CLogLevel(I2CLogLevel level);
bool I2CDebugEnabled();
// The per-transfer lines at Debug, for every I2CDevice implementation.
void LogI2CWrite(std::string_view node, std::uint8_t addr, std::span<const std::uint8_t> bytes,
                 const Error& err);
void LogI2CRead(std::string_view node, std::uint8_t addr, std::span<const std::uint8_t> bytes,
                const Error& err);

// The real Linux i2c-dev device: /dev/i2c-<bus>, opened read-write (never
// created), address selected with I2C_SLAVE.
I2COpenResult OpenLinuxI2C(int bus, std::uint8_t addr);

}  // namespace kestrava
