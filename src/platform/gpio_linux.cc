#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <exception>
#include <gpiod.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/gpio.h"

namespace kestrava {
namespace {

constexpr const char* kChipName = "gpiochip0";
constexpr const char* kConsumer = "kestrava";

// libgpiod reports errors as exceptions; they end here and leave as values.
// Call only inside a catch block.
Error CurrentError(std::string_view what) {
  try {
    throw;
  } catch (const std::system_error& e) {
    return Error::FromErrno(what, e.code().value());
  } catch (const std::exception& e) {
    return Error(fmt::format("{}: {}", what, e.what()));
  } catch (...) {
    return Error(fmt::format("{}: unknown error", what));
  }
}

// A requested line. libgpiod 1.6's line object does not give the line back
// when it goes away, so this owner does; it cannot be copied, so a line is
// released exactly once.
class OwnedLine {
 public:
  OwnedLine() = default;
  OwnedLine(gpiod::line line, unsigned offset)
      : line_(std::move(line)), offset_(offset), held_(true) {}
  OwnedLine(OwnedLine&& other) noexcept
      : line_(std::move(other.line_)),
        offset_(other.offset_),
        held_(std::exchange(other.held_, false)) {}
  OwnedLine& operator=(OwnedLine&& other) noexcept {
    if (this != &other) {
      Release();
      line_ = std::move(other.line_);
      offset_ = other.offset_;
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  OwnedLine(const OwnedLine&) = delete;
  OwnedLine& operator=(const OwnedLine&) = delete;
  ~OwnedLine() { Release(); }

  bool held() const { return held_; }

  void Set(bool high) const {
    // A write has no way to report; a line that went away stays as it was.
    try {
      line_.set_value(high ? 1 : 0);
    } catch (...) {
    }
  }

  Error Release() {
    if (!held_) return {};
    held_ = false;
    try {
      line_.release();
    } catch (...) {
      return CurrentError(fmt::format("release line {} on {}", offset_, kChipName));
    }
    return {};
  }

 private:
  gpiod::line line_;
  unsigned offset_ = 0;
  bool held_ = false;
};

class LinuxGpio final : public GpioChip {
 public:
  explicit LinuxGpio(gpiod::chip chip) : chip_(std::move(chip)) {}
  ~LinuxGpio() override { Release(); }

  Error SetOutput(std::uint8_t line) override {
    const std::string what = fmt::format("request line {} on {}", line, kChipName);
    if (released_) return Error::FromErrno(what, EBADF);
    if (line >= lines_.size()) return Error::FromErrno(what, EINVAL);
    if (lines_[line].held()) return {};
    try {
      gpiod::line l = chip_.get_line(line);
      // Requested low, so the bridge does not start up driving.
      l.request({kConsumer, gpiod::line_request::DIRECTION_OUTPUT, 0}, 0);
      lines_[line] = OwnedLine(std::move(l), line);
    } catch (...) {
      return CurrentError(what);
    }
    return {};
  }

  void Write(std::uint8_t line, bool high) override {
    if (line < lines_.size() && lines_[line].held()) lines_[line].Set(high);
  }

  Error Release() override {
    if (released_) return {};
    released_ = true;
    Error first;
    for (auto& l : lines_) {
      Error e = l.Release();
      if (e && !first) first = std::move(e);
    }
    chip_.reset();
    return first;
  }

 private:
  gpiod::chip chip_;
  // Indexed by line offset; the Pi's gpiochip0 has 54 (58 on the Pi 4).
  std::array<OwnedLine, 64> lines_;
  bool released_ = false;
};

}  // namespace

GpioOpenResult OpenLinuxGpio() {
  try {
    gpiod::chip chip(kChipName, gpiod::chip::OPEN_BY_NAME);
    return {std::make_unique<LinuxGpio>(std::move(chip)), {}};
  } catch (...) {
    return {nullptr, CurrentError(kChipName)};
  }
}

}  // namespace kestrava
