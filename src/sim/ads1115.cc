#include "sim/ads1115.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/wiring.h"
#include "sim/rig_state.h"

namespace kestrava::sim {
namespace {

constexpr std::uint8_t kAddr = wiring::kAdcAddress;

class SimI2C final : public I2CDevice {
 public:
  SimI2C(RigState& s, int bus, std::uint8_t addr)
      : s_(s), node_(fmt::format("/dev/i2c-{}", bus)), present_(addr == kAddr) {}
  ~SimI2C() override { Close(); }

  void Close() override {
    std::lock_guard lock(s_.mu);
    closed_ = true;
  }

  const std::string& node() const { return node_; }

  Error Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(s_.mu);
    const auto now = s_.Now();
    const bool starts = bytes.size() >= 3 && (bytes[0] & 0x03) == 1 && (bytes[1] & 0x80) != 0;
    if (starts && !closed_ && present_ && s_.config.i2c == RigConfig::I2C::FailAfter &&
        s_.adc.conversions >= s_.config.fail_after) {
      s_.adc.bus_dead = true;
    }
    if (Error e = Unreachable("write")) return e;
    if (starts && s_.config.i2c == RigConfig::I2C::FailAt) {
      // A single glitch: this conversion is not acknowledged, the next works.
      const int n = ++s_.adc.attempts;
      const auto& at = s_.config.fail_at;
      if (std::find(at.begin(), at.end(), n) != at.end()) {
        return Error::FromErrno(fmt::format("write {}", node_), EREMOTEIO);
      }
    }
    s_.adc.Settle(now);
    if (bytes.empty()) return {};
    s_.adc.pointer = bytes[0] & 0x03;
    if (bytes.size() < 3) return {};  // a pointer write; a lone high byte is dropped by the chip
    const auto word = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    switch (s_.adc.pointer) {
      case 0:
        break;  // the conversion register is read-only
      case 1:
        s_.adc.config_reg = word;
        if (word & kOsBit) {
          ++s_.adc.conversions;
          if (s_.conversions_file) s_.conversions_file->Conversion(s_.Ms(now), s_.AngleAt(now));
          // OS=1 starts a conversion only from power-down; during one it
          // has no effect.
          if (!s_.adc.converting) {
            s_.adc.converting = true;
            s_.adc.pending = CountsAt(s_.VoltsAt(s_.AngleAt(now)));
            s_.adc.ready_at = now + kConversionTime;
          }
        }
        break;
      default:
        s_.adc.thresholds[s_.adc.pointer - 2] = word;
    }
    return {};
  }

  Error Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(s_.mu);
    if (Error e = Unreachable("read")) return e;
    s_.adc.Settle(s_.Now());
    const std::uint16_t reg = s_.adc.Register(s_.adc.pointer);
    // The chip sends the register high byte first and repeats it for longer reads.
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = static_cast<std::uint8_t>(i % 2 == 0 ? reg >> 8 : reg & 0xFF);
    }
    return {};
  }

 private:
  // Guarded by s_.mu. A device that does not acknowledge fails every
  // transfer the way the Pi's I2C driver reports it.
  Error Unreachable(std::string_view op) const {
    if (closed_) return Error::FromErrno(fmt::format("{} {}", op, node_), EBADF);
    if (!present_ || s_.adc.bus_dead)
      return Error::FromErrno(fmt::format("{} {}", op, node_), EREMOTEIO);
    return {};
  }

  RigState& s_;
  const std::string node_;
  const bool present_;
  bool closed_ = false;  // guarded by s_.mu
};

}  // namespace

std::int16_t CountsAt(double volts) {
  const double counts = std::round(volts * 32767.0 / 4.096);
  if (std::isnan(counts)) return 0;
  return static_cast<std::int16_t>(std::clamp(counts, -32768.0, 32767.0));
}

void Ads1115Registers::Settle(Clock::time_point now) {
  if (converting && now >= ready_at) {
    conversion_reg = pending;
    converting = false;
  }
}

std::uint16_t Ads1115Registers::Register(std::uint8_t p) const {
  switch (p) {
    case 0:
      return static_cast<std::uint16_t>(conversion_reg);
    case 1:
      // OS reads 0 while a conversion runs, 1 when the chip is idle.
      return static_cast<std::uint16_t>((config_reg & ~kOsBit) | (converting ? 0 : kOsBit));
    default:
      return thresholds[p - 2];
  }
}

std::unique_ptr<I2CDevice> NewSimI2C(RigState& rig, int bus, std::uint8_t addr) {
  auto dev = std::make_unique<SimI2C>(rig, bus, addr);
  std::string node = dev->node();
  return WithTransferLog(std::move(dev), std::move(node), addr);
}

}  // namespace kestrava::sim
