// The board itself: the C library's functions, the rig from the
// KESTRAVA_FAKE_* settings, the paths it answers with their attributes, and
// the descriptors it opens.
#include <sys/mman.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "board.h"

namespace fake_board {
namespace {

// An unset or empty variable gives the fallback silently. Trailing text such as "12x", and "nan",
// "inf" or an overflowing "1e999", give it with a message on stderr.
double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (*end != '\0' || !std::isfinite(d)) {
    std::fprintf(stderr, "fake board: %s=\"%s\" not understood, using %g\n", name, v, fallback);
    return fallback;
  }
  return d;
}

}  // namespace

// Created on first use and never destroyed, so calls made while the process exits still find it.
const Libc& C() {
  static const Libc* libc = new Libc();
  return *libc;
}

kestrava::sim::Rig& TheRig() {
  // Made on first use and never destroyed: the program drives its lines until
  // the very end.
  static kestrava::sim::Rig* rig = [] {
    // The model's own transfer log would double the program's.
    kestrava::SetI2CLogLevel(kestrava::I2CLogLevel::Info);
    kestrava::sim::RigConfig config;
    // The defaults of RigConfig double as the fallbacks.
    config.start_angle = EnvNumber("KESTRAVA_FAKE_ANGLE", config.start_angle);
    config.speed = EnvNumber("KESTRAVA_FAKE_SPEED", config.speed);
    if (const char* t = std::getenv("KESTRAVA_FAKE_TRACE")) config.trace_path = t;
    return new kestrava::sim::Rig(config);
  }();
  return *rig;
}

// Consumes the prefix and the digits and leaves the remainder in s for the caller to judge:
// "gpiochip4/dev" returns 4 and leaves "/dev". Without prefix or digits it returns -1.
int ChipNumber(std::string_view& s) {
  constexpr std::string_view kPrefix = "gpiochip";
  if (!s.starts_with(kPrefix)) return -1;
  s.remove_prefix(kPrefix.size());
  int n = 0;
  std::size_t digits = 0;
  // Six digits at most keep n within 999999, so it cannot overflow; a seventh digit stays in s.
  while (digits < s.size() && digits < 6 && s[digits] >= '0' && s[digits] <= '9') {
    n = n * 10 + (s[digits] - '0');
    ++digits;
  }
  if (digits == 0) return -1;
  s.remove_prefix(digits);
  return n;
}

PathInfo Classify(const char* path) {
  if (!path) return {};
  std::string_view p(path);
  if (p.starts_with("/dev/")) {
    std::string_view rest = p.substr(5);
    if (rest.starts_with("i2c-")) {
      const std::string_view bus = rest.substr(4);
      // Compared as text, so a bus number padded with a leading zero does not match. Other i2c-
      // names count as missing board devices, not as foreign paths.
      if (bus == std::to_string(kI2CBus)) return {PathKind::I2C, kI2CBus};
      return {PathKind::MissingI2C, -1};
    }
    const int n = ChipNumber(rest);
    // Text after the number, as in "gpiochip0x", makes it a path the board does not claim.
    if (n < 0 || !rest.empty()) return {};
    return n < kChipCount ? PathInfo{PathKind::Chip, n} : PathInfo{PathKind::MissingChip, n};
  }
  constexpr std::string_view kSys = "/sys/bus/gpio/devices/";
  if (p.starts_with(kSys)) {
    std::string_view rest = p.substr(kSys.size());
    const int n = ChipNumber(rest);
    if (n < 0) return {};
    if (n >= kChipCount) return {PathKind::MissingChip, n};
    if (rest.empty() || rest == "/") return {PathKind::SysChipDir, n};
    if (rest == "/dev") return {PathKind::SysDev, n};
    if (rest == "/subsystem") return {PathKind::SysSubsystem, n};
    // Anything else below an existing chip is reported missing too, so OpenBoard answers ENOENT
    // for it.
    return {PathKind::MissingChip, n};
  }
  return {};
}

bool Attr(const PathInfo& info, NodeAttr& a) {
  switch (info.kind) {
    case PathKind::Chip:
      // The chip index serves as the minor number, matching the major:minor text OpenBoard puts in
      // the SysDev file.
      a = {S_IFCHR | 0660, kGpioMajor, static_cast<unsigned>(info.index)};
      return true;
    case PathKind::I2C:
      a = {S_IFCHR | 0660, kI2CMajor, static_cast<unsigned>(info.index)};
      return true;
    case PathKind::SysDev:
      a = {S_IFREG | 0444, 0, 0};
      return true;
    case PathKind::SysSubsystem:
    case PathKind::SysChipDir:
      a = {S_IFDIR | 0755, 0, 0};
      return true;
    // Leaves a untouched; the caller may use it only after true.
    default:
      errno = ENOENT;
      return false;
  }
}

void FillStatx(const NodeAttr& a, struct statx* st) {
  std::memset(st, 0, sizeof *st);
  // The mask names the fields that are filled in; those outside it stay zero.
  st->stx_mask = STATX_TYPE | STATX_MODE | STATX_NLINK;
  st->stx_mode = static_cast<std::uint16_t>(a.mode);
  st->stx_nlink = 1;
  st->stx_blksize = 4096;
  st->stx_rdev_major = a.major;
  st->stx_rdev_minor = a.minor;
}

Board& TheBoard() {
  static Board* board = new Board();
  return *board;
}

FdKind KindOf(int fd) {
  if (fd < 0 || fd >= kMaxFd) return FdKind::None;
  // Reads without the board's lock. The acquire pairs with the release in NewFd: whoever sees the
  // kind also sees the entry stored before it.
  return g_kinds[fd].load(std::memory_order_acquire);
}

int NewFd(int flags, FakeFd state) {
  // Opening /dev/null reserves a real descriptor number, so the kernel cannot give the same one to
  // another file while it is open. Of the caller's flags only O_CLOEXEC is passed on.
  const int fd = C().open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    // KindOf does not recognise numbers from kMaxFd up, so such a descriptor is given back. errno
    // is set after close, which might change it.
    C().close(fd);
    errno = EMFILE;
    return -1;
  }
  Board& b = TheBoard();
  std::lock_guard lock(b.mu);
  // Copied out first, because state is moved from on the next line.
  const FdKind kind = state.kind;
  b.fds[fd] = std::move(state);
  g_kinds[fd].store(kind, std::memory_order_release);
  return fd;
}

namespace {

// A memory file holds the text, so ordinary reads and seeks work on it and it needs no entry in
// the descriptor table.
int SysfsFile(const std::string& text, int flags) {
  const int fd = memfd_create("fake-sysfs", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  // A short write counts as failure. The seek back matters because writing leaves the offset at
  // the end, where a reader would get nothing.
  if (C().write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    C().close(fd);
    errno = EIO;
    return -1;
  }
  return fd;
}

}  // namespace

// Opens a board path; -2 when the path is not the board's.
int OpenBoard(const char* path, int flags) {
  const PathInfo info = Classify(path);
  switch (info.kind) {
    case PathKind::None:
      return -2;
    case PathKind::Chip:
      return NewFd(flags, FakeFd{.kind = FdKind::Chip, .chip = info.index});
    case PathKind::I2C:
      return NewFd(flags, FakeFd{.kind = FdKind::I2C});
    case PathKind::SysDev:
      // Agrees with the 0444 mode that Attr reports for this file.
      if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
      }
      // For chip 2 the text is the major number followed by ":2" and a newline.
      return SysfsFile(std::to_string(kGpioMajor) + ":" + std::to_string(info.index) + "\n", flags);
    case PathKind::SysSubsystem:
    case PathKind::SysChipDir:
      // Refused whatever the flags, even for a plain read-only open of the directory.
      errno = EISDIR;
      return -1;
    default:
      errno = ENOENT;
      return -1;
  }
}

}  // namespace fake_board
