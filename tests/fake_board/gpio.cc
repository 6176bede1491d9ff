// The GPIO character devices as libgpiod 1.6 drives them (uAPI v1): chip
// and line information, line requests, and the values of requested lines.
#include <linux/gpio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"

namespace fake_board {
namespace {

// Cuts `src` to one byte less than the field; the zeroed rest terminates it.
void CopyName(char (&dst)[GPIO_MAX_NAME_SIZE], std::string_view src) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, src.data(), std::min(src.size(), sizeof dst - 1));
}

}  // namespace

// `chip` indexes kChips and the line table unchecked, so it must lie between 0 and kChipCount - 1.
int ChipIoctl(int chip, unsigned long request, void* arg) {
  Board& b = TheBoard();
  const ChipSpec& spec = kChips[chip];
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      auto* info = static_cast<gpiochip_info*>(arg);
      CopyName(info->name, "gpiochip" + std::to_string(chip));
      CopyName(info->label, spec.label);
      info->lines = spec.lines;
      return 0;
    }
    case GPIO_GET_LINEINFO_IOCTL: {
      auto* info = static_cast<gpioline_info*>(arg);
      // Read before the memset below, because the same struct carries the question in and the
      // answer out.
      const unsigned offset = info->line_offset;
      if (offset >= spec.lines) {
        errno = EINVAL;
        return -1;
      }
      std::lock_guard lock(b.mu);
      const auto& line = b.lines[chip][offset];
      std::memset(info, 0, sizeof *info);
      info->line_offset = offset;
      // Offset 17 of the bridge chip is named "GPIO17"; lines of the other chips keep the empty
      // name.
      if (chip == kBridgeChip) CopyName(info->name, "GPIO" + std::to_string(offset));
      if (line.holder >= 0) {
        info->flags = GPIOLINE_FLAG_KERNEL | (line.output ? GPIOLINE_FLAG_IS_OUT : 0);
        CopyName(info->consumer, line.consumer);
      }
      return 0;
    }
    case GPIO_GET_LINEHANDLE_IOCTL: {
      auto* req = static_cast<gpiohandle_request*>(arg);
      // Checked first, as the loops below index lineoffsets, which has GPIOHANDLES_MAX elements.
      if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) {
        errno = EINVAL;
        return -1;
      }
      const bool output = (req->flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
      // True when both direction flags are set or neither is; exactly one must be given.
      if (output == ((req->flags & GPIOHANDLE_REQUEST_INPUT) != 0)) {
        errno = EINVAL;
        return -1;
      }
      FakeFd handle{.kind = FdKind::Lines, .chip = chip, .output = output};
      {
        std::lock_guard lock(b.mu);
        // This pass only checks and collects offsets. Lines are marked as held at the end, when
        // the descriptor exists, so a refused request leaves none marked.
        for (unsigned i = 0; i < req->lines; ++i) {
          const unsigned offset = req->lineoffsets[i];
          if (offset >= spec.lines) {
            errno = EINVAL;
            return -1;
          }
          if (b.lines[chip][offset].holder >= 0) {
            errno = EBUSY;
            return -1;
          }
          handle.offsets.push_back(offset);
        }
      }
      // Only outputs on the bridge chip get a rig handle; for the rest `gpio` stays null and
      // LinesIoctl accepts writes without effect.
      if (chip == kBridgeChip && output) {
        auto opened = TheRig().OpenGpio();
        if (opened.err) {
          errno = EIO;
          return -1;
        }
        handle.gpio = std::move(opened.chip);
        for (unsigned i = 0; i < req->lines; ++i) {
          const auto offset = static_cast<std::uint8_t>(req->lineoffsets[i]);
          // Requested at the level the program asks for, as the kernel does.
          if (handle.gpio->SetOutput(offset, req->default_values[i] != 0)) {
            errno = EBUSY;
            return -1;
          }
        }
      }
      // strnlen bounds the read in case the label fills its field with no terminator.
      const std::string consumer(req->consumer_label,
                                 strnlen(req->consumer_label, sizeof req->consumer_label));
      // Copied because `handle` is moved into NewFd, while the offsets are still needed to mark
      // the lines.
      std::vector<unsigned> offsets = handle.offsets;
      const int hfd = NewFd(O_CLOEXEC, std::move(handle));
      if (hfd < 0) return -1;
      std::lock_guard lock(b.mu);
      // The entries stay until close() on `hfd` resets them, using the offsets stored with the
      // descriptor.
      for (unsigned offset : offsets) b.lines[chip][offset] = {hfd, output, consumer};
      req->fd = hfd;
      return 0;
    }
    default:
      std::fprintf(stderr, "fake board: ioctl 0x%lx on gpiochip%d not supported\n", request, chip);
      errno = ENOTTY;
      return -1;
  }
}

int LinesIoctl(int fd, unsigned long request, void* arg) {
  Board& b = TheBoard();
  // Held for the whole call: close() erases entries under the same mutex, so `h` stays valid while
  // it is used.
  std::lock_guard lock(b.mu);
  auto it = b.fds.find(fd);
  if (it == b.fds.end()) {
    errno = EBADF;
    return -1;
  }
  FakeFd& h = it->second;
  auto* data = static_cast<gpiohandle_data*>(arg);
  switch (request) {
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
      if (!h.output) {
        errno = EPERM;
        return -1;
      }
      if (h.gpio) {
        for (std::size_t i = 0; i < h.offsets.size(); ++i)
          h.gpio->Write(static_cast<std::uint8_t>(h.offsets[i]), data->values[i] != 0);
      }
      return 0;
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
      std::memset(data, 0, sizeof *data);
      // Levels come from the rig for input and output handles alike; lines of other chips read 0
      // from the memset.
      if (h.chip == kBridgeChip) {
        for (std::size_t i = 0; i < h.offsets.size(); ++i)
          data->values[i] = TheRig().Level(static_cast<std::uint8_t>(h.offsets[i])) ? 1 : 0;
      }
      return 0;
    default:
      std::fprintf(stderr, "fake board: ioctl 0x%lx on a line handle not supported\n", request);
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace fake_board
