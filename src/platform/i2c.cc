#include <fmt/ranges.h>

#include <atomic>

#include "platform/i2c.h"
#include "platform/log.h"

namespace kestrava {
namespace {

// Debug until start-up lowers it: a new program that forgets to shows its
// transfers rather than hiding them.
std::atomic<I2CLogLevel> g_level{I2CLogLevel::Debug};

}  // namespace

void SetI2CLogLevel(I2CLogLevel level) { g_level.store(level, std::memory_order_relaxed); }

bool I2CDebugEnabled() { return g_level.load(std::memory_order_relaxed) == I2CLogLevel::Debug; }

void LogI2CWrite(std::string_view node, std::uint8_t addr, std::span<const std::uint8_t> bytes,
                 const Error& err) {
  if (!I2CDebugEnabled()) return;
  log::Printf("i2c: write {} addr 0x{:02x}: {:02x}{}{}", node, addr, fmt::join(bytes, " "),
              err ? " -> " : "", err);
}

void LogI2CRead(std::string_view node, std::uint8_t addr, std::span<const std::uint8_t> bytes,
                const Error& err) {
  if (!I2CDebugEnabled()) return;
  if (err) {
    log::Printf("i2c: read {} addr 0x{:02x}: {} bytes -> {}", node, addr, bytes.size(), err);
  } else {
    log::Printf("i2c: read {} addr 0x{:02x}: {:02x}", node, addr, fmt::join(bytes, " "));
  }
}

}  // namespace kestrava
