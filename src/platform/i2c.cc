/*
 * Wraps an I2CDevice so that each transfer is forwarded first and then, at Debug level, logged
 * with its bytes or its error. The level is one process-wide atomic that the wrapper reads on
 * every transfer, so a change also reaches devices that are already open. WithTransferLog takes
 * ownership of the device and returns the wrapper in its place.
 */
#include <fmt/ranges.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/i2c.h"
#include "platform/log.h"

namespace kestrava {
namespace {

// Debug until start-up lowers it: a new program that forgets to shows its
// transfers rather than hiding them.
std::atomic<I2CLogLevel> g_level{I2CLogLevel::Debug};

}  // namespace

void SetI2CLogLevel(I2CLogLevel level) {
  // Relaxed order is enough: the level stands alone and no other data is published through it.
  g_level.store(level, std::memory_order_relaxed);
}

bool I2CDebugEnabled() {
  return g_level.load(std::memory_order_relaxed) == I2CLogLevel::Debug;
}

namespace {

class LoggedI2C final : public I2CDevice {
 public:
  LoggedI2C(std::unique_ptr<I2CDevice> dev, std::string node, std::uint8_t addr)
      : dev_(std::move(dev)), node_(std::move(node)), addr_(addr) {}

  Error Write(std::span<const std::uint8_t> bytes) override {
    Error err = dev_->Write(bytes);
    if (I2CDebugEnabled()) {
      log::Printf("i2c: write {} addr 0x{:02x}: {:02x}{}{}", node_, addr_, fmt::join(bytes, " "),
                  err ? " -> " : "", err);
    }
    return err;
  }

  Error Read(std::span<std::uint8_t> buffer) override {
    Error err = dev_->Read(buffer);
    if (!I2CDebugEnabled()) return err;
    // A failed read may leave the buffer unfilled or partly filled, so the line gives its size and
    // the error, not its contents.
    if (err) {
      log::Printf("i2c: read {} addr 0x{:02x}: {} bytes -> {}", node_, addr_, buffer.size(), err);
    } else {
      log::Printf("i2c: read {} addr 0x{:02x}: {:02x}", node_, addr_, fmt::join(buffer, " "));
    }
    return err;
  }

  void Close() override { dev_->Close(); }

 private:
  const std::unique_ptr<I2CDevice> dev_;
  const std::string node_;
  const std::uint8_t addr_;
};

}  // namespace

std::unique_ptr<I2CDevice> WithTransferLog(std::unique_ptr<I2CDevice> dev, std::string node,
                                           std::uint8_t addr) {
  return std::make_unique<LoggedI2C>(std::move(dev), std::move(node), addr);
}

}  // namespace kestrava
