// I2C device access: one device on one bus at one 7-bit address. Each Write is
// one plain write (one I2C write transfer), each Read one plain read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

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
// `dev` with the per-transfer lines at Debug: every I2CDevice implementation
// is wrapped in it once, so they all log alike. `node` and `addr` name the
// device in those lines.
std::unique_ptr<I2CDevice> WithTransferLog(std::unique_ptr<I2CDevice> dev, std::string node,
                                           std::uint8_t addr);

// The real Linux i2c-dev device: /dev/i2c-<bus>, opened read-write (never
// created), address selected with I2C_SLAVE.
I2COpenResult OpenLinuxI2C(int bus, std::uint8_t addr);

}  // namespace kestrava
