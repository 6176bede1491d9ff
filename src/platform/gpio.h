// GPIO access by line number (BCM numbering on the boards we run on). Writes
// from several threads may interleave; each changes only its own line.
//
// Every output line has a safe level: the one it is requested at and the one
// the fatal-signal path leaves it at. For the bridge's lines it is low (the
// motor without power); a brake released by a low line is safe high (the
// brake applied).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kestrava {

class GpioChip {
 public:
  virtual ~GpioChip() = default;
  // Requests `line` as an output, driven at once to its safe level.
  virtual Error SetOutput(std::uint8_t line, bool safe_high = false) = 0;
  // Must be cheap and never block on other lines: the PWM task calls it
  // every few microseconds.
  virtual void Write(std::uint8_t line, bool high) = 0;
  // Releases every requested line and the chip; later calls do nothing.
  // Waits for writes under way; no write reaches a line after it.
  virtual Error Release() = 0;
  // Drives every requested line to its safe level, in the order they were
  // requested, and refuses every later write, for a process about to die by
  // a fatal signal. Async-signal-safe: no allocation and no lock that a
  // crashed thread may hold.
  virtual void DriveSafeForExit() noexcept = 0;
};

// Lets writes through until it is shut, and tells the one that shuts it when
// the writes under way have left. Two atomic operations per write; a writer
// that has entered either sees the gate shut or is waited for.
class WriteGate {
 public:
  // False once shut: the write must not happen. Leave() after a true.
  bool Enter() noexcept {
    writers_.fetch_add(1, std::memory_order_seq_cst);
    if (shut_.load(std::memory_order_seq_cst)) {
      writers_.fetch_sub(1, std::memory_order_release);
      return false;
    }
    return true;
  }
  void Leave() noexcept { writers_.fetch_sub(1, std::memory_order_release); }

  // Refuses later writes and waits until no write is under way. A writer
  // never blocks inside, so this waits for microseconds.
  void Shut() noexcept;
  // The same, async-signal-safe and bounded by about `limit_us`: the thread
  // that took the fatal signal may be a writer that never leaves. False if
  // writes were still under way at the limit.
  bool ShutWithin(long limit_us) noexcept;

 private:
  std::atomic<bool> shut_{false};
  std::atomic<int> writers_{0};
};

struct GpioOpenResult {
  std::unique_ptr<GpioChip> chip;
  Error err;
};

// The real chip through libgpiod: the chip that drives the 40-pin header
// (see ChooseGpioChip), lines addressed by their BCM number.
GpioOpenResult OpenLinuxGpio();

// Picks the GPIO chip of the board's 40-pin header from the chips present
// (name, label): the one whose label names a known header pin controller
// (the Raspberry Pi 5's RP1, the Pi 4's BCM2711, the older boards' BCM2835),
// else "gpiochip0". Kernels number the chips differently from board to
// board and release to release; the label stays.
struct GpioChipInfo {
  std::string name;   // e.g. "gpiochip4"
  std::string label;  // e.g. "pinctrl-rp1"
};
std::string ChooseGpioChip(const std::vector<GpioChipInfo>& chips);

}  // namespace kestrava
