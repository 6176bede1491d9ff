// GPIO through libgpiod's C interface: the C++ bindings of libgpiod 1.6
// allocate on every write, and the PWM task writes thousands of times a
// second without allocating.
#include <dirent.h>
#include <gpiod.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/gpio.h"

namespace kestrava {
namespace {

constexpr const char* kConsumer = "kestrava";

// A requested line; released exactly once, by its owner.
class OwnedLine {
 public:
  OwnedLine() = default;
  explicit OwnedLine(gpiod_line* line) : line_(line) {}
  OwnedLine(OwnedLine&& other) noexcept : line_(std::exchange(other.line_, nullptr)) {}
  OwnedLine& operator=(OwnedLine&& other) noexcept {
    if (this != &other) {
      Release();
      line_ = std::exchange(other.line_, nullptr);
    }
    return *this;
  }
  OwnedLine(const OwnedLine&) = delete;
  OwnedLine& operator=(const OwnedLine&) = delete;
  ~OwnedLine() { Release(); }

  bool held() const { return line_ != nullptr; }
  // A write has no way to report; a line that went away stays as it was.
  void Set(bool high) const { gpiod_line_set_value(line_, high ? 1 : 0); }
  void Release() {
    if (line_) gpiod_line_release(std::exchange(line_, nullptr));
  }

 private:
  gpiod_line* line_ = nullptr;
};

struct ChipCloser {
  void operator()(gpiod_chip* c) const { gpiod_chip_close(c); }
};
using ChipHandle = std::unique_ptr<gpiod_chip, ChipCloser>;

class LinuxGpio final : public GpioChip {
 public:
  LinuxGpio(ChipHandle chip, std::string name) : chip_(std::move(chip)), name_(std::move(name)) {}
  ~LinuxGpio() override { Release(); }

  Error SetOutput(std::uint8_t line) override {
    const std::string what = "request line " + std::to_string(line) + " on " + name_;
    if (!chip_) return Error::FromErrno(what, EBADF);
    if (line >= lines_.size()) return Error::FromErrno(what, EINVAL);
    if (lines_[line].held()) return {};
    gpiod_line* l = gpiod_chip_get_line(chip_.get(), line);
    if (!l) return Error::FromErrno(what, errno);
    // Requested low, so the bridge does not start up driving.
    if (gpiod_line_request_output(l, kConsumer, 0) != 0) return Error::FromErrno(what, errno);
    lines_[line] = OwnedLine(l);
    return {};
  }

  // Lines are only requested during start-up and released at the very end,
  // after the PWM task has stopped, so writes need no lock.
  void Write(std::uint8_t line, bool high) override {
    if (line < lines_.size() && lines_[line].held()) lines_[line].Set(high);
  }

  Error Release() override {
    for (auto& l : lines_) l.Release();
    chip_.reset();
    return {};
  }

 private:
  ChipHandle chip_;
  std::string name_;
  // Indexed by line offset; the Pi's header controllers have 54 to 58 lines.
  std::array<OwnedLine, 64> lines_;
};

std::vector<GpioChipInfo> ListChips() {
  std::vector<GpioChipInfo> chips;
  DIR* dir = opendir("/dev");
  if (!dir) return chips;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.rfind("gpiochip", 0) != 0) continue;
    ChipHandle chip(gpiod_chip_open_by_name(e->d_name));
    if (!chip) continue;
    chips.push_back({std::string(name), gpiod_chip_label(chip.get())});
  }
  closedir(dir);
  return chips;
}

}  // namespace

std::string ChooseGpioChip(const std::vector<GpioChipInfo>& chips) {
  // In order of preference: a board has only one of them on its header.
  for (std::string_view label : {"pinctrl-rp1", "pinctrl-bcm2712", "pinctrl-bcm2711",
                                 "pinctrl-bcm2835"}) {
    for (const auto& c : chips)
      if (c.label == label) return c.name;
  }
  return "gpiochip0";
}

GpioOpenResult OpenLinuxGpio() {
  const std::string name = ChooseGpioChip(ListChips());
  ChipHandle chip(gpiod_chip_open_by_name(name.c_str()));
  if (!chip) return {nullptr, Error::FromErrno(name, errno)};
  return {std::make_unique<LinuxGpio>(std::move(chip), name), {}};
}

}  // namespace kestrava
