// GPIO on Linux. Lines are requested and written through the kernel's GPIO
// character device (line handles, the interface libgpiod 1.6 itself uses), so
// that this layer holds each line's descriptor: a write is one ioctl without
// allocation, and the fatal-signal path can drive the lines to their safe
// levels with nothing but system calls. libgpiod serves to list the chips and their labels.
#include <dirent.h>
#include <fcntl.h>
#include <gpiod.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/gpio.h"

namespace kestrava {
namespace {

constexpr const char* kConsumer = "kestrava";

struct ChipCloser {
  void operator()(gpiod_chip* c) const { gpiod_chip_close(c); }
};
using ChipHandle = std::unique_ptr<gpiod_chip, ChipCloser>;

void SetLine(int fd, bool high) noexcept {
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  data.values[0] = high ? 1 : 0;
  // A write has no way to report; a line that went away stays as it was.
  (void)ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data);
}

class LinuxGpio final : public GpioChip {
 public:
  LinuxGpio(int chip_fd, std::string name) : chip_fd_(chip_fd), name_(std::move(name)) {
    for (auto& fd : lines_) fd.store(-1, std::memory_order_relaxed);
    for (auto& safe : safe_high_) safe.store(false, std::memory_order_relaxed);
  }
  ~LinuxGpio() override { Release(); }

  Error SetOutput(std::uint8_t line, bool safe_high) override {
    const std::string what = "request line " + std::to_string(line) + " on " + name_;
    if (chip_fd_ < 0) return Error::FromErrno(what, EBADF);
    if (line >= lines_.size()) return Error::FromErrno(what, EINVAL);
    if (lines_[line].load(std::memory_order_acquire) >= 0) return {};
    gpiohandle_request req;
    std::memset(&req, 0, sizeof req);
    req.lineoffsets[0] = line;
    req.flags = GPIOHANDLE_REQUEST_OUTPUT;
    // Requested at its safe level: the bridge does not start up driving, a
    // brake does not start up released.
    req.default_values[0] = safe_high ? 1 : 0;
    std::strncpy(req.consumer_label, kConsumer, sizeof req.consumer_label - 1);
    req.lines = 1;
    if (ioctl(chip_fd_, GPIO_GET_LINEHANDLE_IOCTL, &req) != 0) {
      return Error::FromErrno(what, errno);
    }
    safe_high_[line].store(safe_high, std::memory_order_relaxed);
    order_[requested_.load(std::memory_order_relaxed)].store(line, std::memory_order_relaxed);
    lines_[line].store(req.fd, std::memory_order_release);
    requested_.fetch_add(1, std::memory_order_release);
    return {};
  }

  void Write(std::uint8_t line, bool high) override {
    if (line >= lines_.size() || !gate_.Enter()) return;
    // Release closes the descriptor only after every write under way has
    // left the gate, so the number read here is still this line's.
    if (const int fd = lines_[line].load(std::memory_order_acquire); fd >= 0) SetLine(fd, high);
    gate_.Leave();
  }

  Error Release() override {
    gate_.Shut();
    for (auto& l : lines_) {
      if (const int fd = l.exchange(-1, std::memory_order_acq_rel); fd >= 0) ::close(fd);
    }
    if (chip_fd_ >= 0) ::close(std::exchange(chip_fd_, -1));
    return {};
  }

  void DriveSafeForExit() noexcept override {
    // Should a writer not leave in time it is the crashed thread itself,
    // stuck where it will not write again.
    (void)gate_.ShutWithin(kExitWaitUs);
    // In the order requested: the bridge's lines before a brake's.
    const int n = requested_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t line = order_[i].load(std::memory_order_relaxed);
      if (const int fd = lines_[line].load(std::memory_order_acquire); fd >= 0) {
        SetLine(fd, safe_high_[line].load(std::memory_order_relaxed));
      }
    }
  }

 private:
  static constexpr long kExitWaitUs = 20'000;

  int chip_fd_;
  std::string name_;
  WriteGate gate_;
  // Line handle descriptors by line offset, -1 when not requested; the Pi's
  // header controllers have 54 to 58 lines.
  std::array<std::atomic<int>, 64> lines_;
  std::array<std::atomic<bool>, 64> safe_high_;
  // The lines in the order they were requested; the first `requested_`.
  std::array<std::atomic<std::uint8_t>, 64> order_{};
  std::atomic<int> requested_{0};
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
  const int fd = ::open(("/dev/" + name).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {nullptr, Error::FromErrno(name, errno)};
  return {std::make_unique<LinuxGpio>(fd, name), {}};
}

}  // namespace kestrava
