// A Raspberry Pi 5's two kernel interfaces in user space, for the real
// `kestrava` binary loaded with LD_PRELOAD: the I2C character device
// /dev/i2c-1 with an ADS1115 on the mast's potentiometer, and the GPIO
// character devices as libgpiod 1.6 finds and drives them (uAPI v1). Behind
// both stands the simulated rig of kestrava-sim, so the mast turns with the
// bridge lines and the potentiometer follows it.
//
// The board has five GPIO chips, as a Pi 5 shows them: four small ones first
// and the header's controller, "pinctrl-rp1", as gpiochip4. Only that chip's
// lines reach the bridge, so a program that takes gpiochip0 instead of
// looking for the label turns nothing.
//
// Settings, read when the program first touches a device:
//   KESTRAVA_FAKE_ANGLE  start angle of the mast, degrees (180)
//   KESTRAVA_FAKE_SPEED  degrees per second at full duty (6)
//   KESTRAVA_FAKE_TRACE  file that gets one line per change of a bridge line:
//                        ms since the rig was made, BCM line, level, mast angle
//
// Everything the program does not address to these devices goes to the C
// library unchanged. Real /dev/gpiochip* nodes of the machine are hidden, so
// a test never drives real hardware.
//
// The sources: board.cc (the chips, paths and descriptors), gpio.cc,
// i2c.cc, dev_listing.cc (/dev without the machine's chips); this file holds
// the interposed file functions.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "board.h"

using namespace fake_board;

namespace {

template <typename Open, typename... Rest>
int OpenVia(Open real, const char* path, int flags, va_list ap, Rest... rest) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  const int fd = OpenBoard(path, flags);
  if (fd != -2) return fd;
  return real(rest..., path, flags, mode);
}

}  // namespace

// ---------------------------------------------------------------------------
// The interposed functions.

FAKE_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = OpenVia(C().open, path, flags, ap);
  va_end(ap);
  return r;
}

FAKE_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = OpenVia(C().open64, path, flags, ap);
  va_end(ap);
  return r;
}

FAKE_EXPORT int __open_2(const char* path, int flags) {
  return open(path, flags);
}
FAKE_EXPORT int __open64_2(const char* path, int flags) {
  return open64(path, flags);
}

FAKE_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = OpenVia(C().openat, path, flags, ap, dirfd);
  va_end(ap);
  return r;
}

FAKE_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = OpenVia(C().openat64, path, flags, ap, dirfd);
  va_end(ap);
  return r;
}

FAKE_EXPORT int close(int fd) {
  if (KindOf(fd) != FdKind::None) {
    std::unique_ptr<GpioChip> gpio;
    std::unique_ptr<I2CDevice> i2c;
    Board& b = TheBoard();
    {
      std::lock_guard lock(b.mu);
      auto it = b.fds.find(fd);
      if (it != b.fds.end()) {
        if (it->second.kind == FdKind::Lines) {
          for (unsigned offset : it->second.offsets) b.lines[it->second.chip][offset] = {};
        }
        gpio = std::move(it->second.gpio);
        i2c = std::move(it->second.i2c);
        b.fds.erase(it);
      }
      g_kinds[fd].store(FdKind::None, std::memory_order_release);
    }
    // A released line keeps its level, as on the Pi.
    if (gpio) gpio->Release();
    if (i2c) i2c->Close();
  }
  return C().close(fd);
}

FAKE_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  switch (KindOf(fd)) {
    case FdKind::None:
      return C().read(fd, buf, n);
    case FdKind::I2C:
      return I2CRead(fd, buf, n);
    default:
      // Line handles and chips have no events here.
      errno = EINVAL;
      return -1;
  }
}

FAKE_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  switch (KindOf(fd)) {
    case FdKind::None:
      return C().write(fd, buf, n);
    case FdKind::I2C:
      return I2CWrite(fd, buf, n);
    default:
      errno = EINVAL;
      return -1;
  }
}

FAKE_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  // Every request here takes one argument, a pointer or a number of that size.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  switch (KindOf(fd)) {
    case FdKind::None:
      return C().ioctl(fd, request, arg);
    case FdKind::I2C:
      return I2CIoctl(fd, request, reinterpret_cast<unsigned long>(arg));
    case FdKind::Lines:
      return LinesIoctl(fd, request, arg);
    case FdKind::Chip: {
      int chip;
      {
        Board& b = TheBoard();
        std::lock_guard lock(b.mu);
        auto it = b.fds.find(fd);
        if (it == b.fds.end()) {
          errno = EBADF;
          return -1;
        }
        chip = it->second.chip;
      }
      return ChipIoctl(chip, request, arg);
    }
  }
  errno = ENOTTY;
  return -1;
}

// --- stat family --------------------------------------------------------------

namespace {

template <typename Stat, typename Real, typename... Pre>
int StatVia(const char* path, Stat* st, Real real, Pre... pre) {
  const PathInfo info = Classify(path);
  if (info.kind == PathKind::None) return real(pre..., path, st);
  NodeAttr a;
  if (!Attr(info, a)) return -1;
  Fill(a, st);
  return 0;
}

template <typename Stat, typename Real, typename... Pre>
int FstatVia(int fd, Stat* st, Real real, Pre... pre) {
  switch (KindOf(fd)) {
    case FdKind::None:
      return real(pre..., fd, st);
    case FdKind::I2C:
      Fill(NodeAttr{S_IFCHR | 0660, kI2CMajor, static_cast<unsigned>(kI2CBus)}, st);
      return 0;
    case FdKind::Chip: {
      int chip = 0;
      {
        Board& b = TheBoard();
        std::lock_guard lock(b.mu);
        auto it = b.fds.find(fd);
        if (it != b.fds.end()) chip = it->second.chip;
      }
      Fill(NodeAttr{S_IFCHR | 0660, kGpioMajor, static_cast<unsigned>(chip)}, st);
      return 0;
    }
    case FdKind::Lines:
      // An anonymous inode, as the kernel's line handles are.
      Fill(NodeAttr{0600, 0, 0}, st);
      return 0;
  }
  return real(pre..., fd, st);
}

}  // namespace

FAKE_EXPORT int stat(const char* path, struct stat* st) noexcept {
  return StatVia(path, st, C().stat);
}
FAKE_EXPORT int lstat(const char* path, struct stat* st) noexcept {
  return StatVia(path, st, C().lstat);
}
FAKE_EXPORT int stat64(const char* path, struct stat64* st) noexcept {
  return StatVia(path, st, C().stat64);
}
FAKE_EXPORT int lstat64(const char* path, struct stat64* st) noexcept {
  return StatVia(path, st, C().lstat64);
}
FAKE_EXPORT int fstat(int fd, struct stat* st) noexcept {
  return FstatVia(fd, st, C().fstat);
}
FAKE_EXPORT int fstat64(int fd, struct stat64* st) noexcept {
  return FstatVia(fd, st, C().fstat64);
}

FAKE_EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  if (path[0] == '\0' && (flags & AT_EMPTY_PATH)) return fstat(dirfd, st);
  const PathInfo info = Classify(path);
  if (info.kind == PathKind::None) return C().fstatat(dirfd, path, st, flags);
  return stat(path, st);
}

FAKE_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
  if (path[0] == '\0' && (flags & AT_EMPTY_PATH)) return fstat64(dirfd, st);
  const PathInfo info = Classify(path);
  if (info.kind == PathKind::None) return C().fstatat64(dirfd, path, st, flags);
  return stat64(path, st);
}

FAKE_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask,
                      struct statx* st) noexcept {
  const PathInfo info = Classify(path);
  if (info.kind == PathKind::None) return C().statx(dirfd, path, flags, mask, st);
  NodeAttr a;
  if (!Attr(info, a)) return -1;
  FillStatx(a, st);
  return 0;
}

// The stat entry points of programs built against glibc before 2.33.
FAKE_EXPORT int __xstat(int ver, const char* path, struct stat* st) {
  return StatVia(path, st, C().xstat, ver);
}
FAKE_EXPORT int __lxstat(int ver, const char* path, struct stat* st) {
  return StatVia(path, st, C().lxstat, ver);
}
FAKE_EXPORT int __fxstat(int ver, int fd, struct stat* st) {
  return FstatVia(fd, st, C().fxstat, ver);
}
FAKE_EXPORT int __xstat64(int ver, const char* path, struct stat64* st) {
  return StatVia(path, st, C().xstat64, ver);
}
FAKE_EXPORT int __lxstat64(int ver, const char* path, struct stat64* st) {
  return StatVia(path, st, C().lxstat64, ver);
}
FAKE_EXPORT int __fxstat64(int ver, int fd, struct stat64* st) {
  return FstatVia(fd, st, C().fxstat64, ver);
}

FAKE_EXPORT int access(const char* path, int mode) noexcept {
  const PathInfo info = Classify(path);
  if (info.kind == PathKind::None) return C().access(path, mode);
  NodeAttr a;
  if (!Attr(info, a)) return -1;
  if ((mode & W_OK) && info.kind != PathKind::Chip && info.kind != PathKind::I2C) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

FAKE_EXPORT char* realpath(const char* path, char* resolved) noexcept {
  const PathInfo info = Classify(path);
  if (info.kind == PathKind::None) return C().realpath(path, resolved);
  NodeAttr a;
  if (!Attr(info, a)) return nullptr;
  // The sysfs entries are links into the device tree; the subsystem link
  // leads to the bus.
  const std::string target =
      info.kind == PathKind::SysSubsystem ? std::string("/sys/bus/gpio") : std::string(path);
  if (!resolved) return strdup(target.c_str());
  std::snprintf(resolved, PATH_MAX, "%s", target.c_str());
  return resolved;
}
