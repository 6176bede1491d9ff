// The fake board's parts, shared by its sources: the C library's own
// functions, the board's chips and paths, the simulated rig behind them, and
// the table of the descriptors the board has opened. Everything here is
// hidden inside the preloaded library; only the interposed functions are
// exported (FAKE_EXPORT).
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpio.h"
#include "platform/i2c.h"
#include "sim/rig.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake_board {

using kestrava::GpioChip;
using kestrava::I2CDevice;

// ---------------------------------------------------------------------------
// The C library's own functions, looked up once.

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Libc {
  int (*open)(const char*, int, ...) = Next<decltype(open)>("open");
  int (*open64)(const char*, int, ...) = Next<decltype(open64)>("open64");
  int (*openat)(int, const char*, int, ...) = Next<decltype(openat)>("openat");
  int (*openat64)(int, const char*, int, ...) = Next<decltype(openat64)>("openat64");
  int (*close)(int) = Next<decltype(close)>("close");
  ssize_t (*read)(int, void*, size_t) = Next<decltype(read)>("read");
  ssize_t (*write)(int, const void*, size_t) = Next<decltype(write)>("write");
  int (*ioctl)(int, unsigned long, ...) = Next<decltype(ioctl)>("ioctl");
  int (*stat)(const char*, struct stat*) = Next<decltype(stat)>("stat");
  int (*lstat)(const char*, struct stat*) = Next<decltype(lstat)>("lstat");
  int (*fstat)(int, struct stat*) = Next<decltype(fstat)>("fstat");
  int (*stat64)(const char*, struct stat64*) = Next<decltype(stat64)>("stat64");
  int (*lstat64)(const char*, struct stat64*) = Next<decltype(lstat64)>("lstat64");
  int (*fstat64)(int, struct stat64*) = Next<decltype(fstat64)>("fstat64");
  int (*fstatat)(int, const char*, struct stat*, int) = Next<decltype(fstatat)>("fstatat");
  int (*fstatat64)(int, const char*, struct stat64*, int) = Next<decltype(fstatat64)>("fstatat64");
  int (*statx)(int, const char*, int, unsigned, struct statx*) = Next<decltype(statx)>("statx");
  int (*xstat)(int, const char*, struct stat*) = Next<decltype(xstat)>("__xstat");
  int (*lxstat)(int, const char*, struct stat*) = Next<decltype(lxstat)>("__lxstat");
  int (*fxstat)(int, int, struct stat*) = Next<decltype(fxstat)>("__fxstat");
  int (*xstat64)(int, const char*, struct stat64*) = Next<decltype(xstat64)>("__xstat64");
  int (*lxstat64)(int, const char*, struct stat64*) = Next<decltype(lxstat64)>("__lxstat64");
  int (*fxstat64)(int, int, struct stat64*) = Next<decltype(fxstat64)>("__fxstat64");
  int (*access)(const char*, int) = Next<decltype(access)>("access");
  char* (*realpath)(const char*, char*) = Next<decltype(realpath)>("realpath");
  DIR* (*opendir)(const char*) = Next<decltype(opendir)>("opendir");
  int (*closedir)(DIR*) = Next<decltype(closedir)>("closedir");
  struct dirent* (*readdir)(DIR*) = Next<decltype(readdir)>("readdir");
  struct dirent64* (*readdir64)(DIR*) = Next<decltype(readdir64)>("readdir64");
  int (*scandir)(const char*, struct dirent***, int (*)(const struct dirent*),
                 int (*)(const struct dirent**,
                         const struct dirent**)) = Next<decltype(scandir)>("scandir");
  int (*scandir64)(const char*, struct dirent64***, int (*)(const struct dirent64*),
                   int (*)(const struct dirent64**,
                           const struct dirent64**)) = Next<decltype(scandir64)>("scandir64");
};

const Libc& C();

// ---------------------------------------------------------------------------
// The board.

struct ChipSpec {
  const char* label;
  unsigned lines;
};
inline constexpr ChipSpec kChips[] = {
    {"gpio-brcmstb@107d508500", 32},
    {"gpio-brcmstb@107d508520", 4},
    {"gpio-brcmstb@107d517c00", 17},
    {"gpio-brcmstb@107d517c20", 6},
    {"pinctrl-rp1", 54},
};
inline constexpr int kChipCount = static_cast<int>(std::size(kChips));
inline constexpr int kBridgeChip = 4;
// The character devices' numbers, as the kernel gives them and sysfs repeats.
inline constexpr unsigned kGpioMajor = 254;
inline constexpr unsigned kI2CMajor = 89;
inline constexpr int kI2CBus = 1;

// The simulated rig behind the board, made on first use.
kestrava::sim::Rig& TheRig();

// ---------------------------------------------------------------------------
// Paths the board answers.

enum class PathKind { None, Chip, MissingChip, SysDev, SysSubsystem, SysChipDir, I2C, MissingI2C };

struct PathInfo {
  PathKind kind = PathKind::None;
  int index = -1;  // chip number or bus
};

// "gpiochip<N>" at the start of `s`: N, with `s` moved past it; -1 otherwise.
int ChipNumber(std::string_view& s);
PathInfo Classify(const char* path);

// The attributes of a node or sysfs entry of the board; false for paths that
// do not exist on it (errno set).
struct NodeAttr {
  mode_t mode;
  unsigned major, minor;
};

bool Attr(const PathInfo& info, NodeAttr& a);

template <typename Stat>
void Fill(const NodeAttr& a, Stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = a.mode;
  st->st_rdev = makedev(a.major, a.minor);
  st->st_nlink = 1;
  st->st_blksize = 4096;
}

void FillStatx(const NodeAttr& a, struct statx* st);

// ---------------------------------------------------------------------------
// Open descriptors of the board. Each is a real descriptor of /dev/null (or,
// for a sysfs file, a memory file with its text), so that its number is the
// process's own and a close frees it; the table says what it stands for.

enum class FdKind : std::uint8_t { None, Chip, Lines, I2C };

struct FakeFd {
  FdKind kind = FdKind::None;
  int chip = -1;
  // Lines: the requested offsets, whether output, and the rig's handle for
  // the bridge chip.
  std::vector<unsigned> offsets;
  bool output = false;
  std::unique_ptr<GpioChip> gpio;
  // I2C: the device at the address set with I2C_SLAVE.
  std::unique_ptr<I2CDevice> i2c;
};

inline constexpr int kMaxFd = 4096;
// A lock-free look at every read, write, ioctl and close of the process.
inline std::array<std::atomic<FdKind>, kMaxFd> g_kinds{};

struct Board {
  std::mutex mu;
  std::map<int, FakeFd> fds;
  // Per chip and line: the descriptor of the handle that holds it, and its consumer.
  struct LineState {
    int holder = -1;
    bool output = false;
    std::string consumer;
  };
  std::array<std::array<LineState, GPIOHANDLES_MAX>, kChipCount> lines{};
};

Board& TheBoard();
FdKind KindOf(int fd);
// A new descriptor that stands for `state` (a descriptor of /dev/null).
int NewFd(int flags, FakeFd state);
// Opens a board path; -2 when the path is not the board's.
int OpenBoard(const char* path, int flags);

// The GPIO chips' ioctls (gpio.cc) and the line handles'.
int ChipIoctl(int chip, unsigned long request, void* arg);
int LinesIoctl(int fd, unsigned long request, void* arg);

// The I2C device's ioctls and transfers (i2c.cc).
int I2CIoctl(int fd, unsigned long request, unsigned long arg);
ssize_t I2CRead(int fd, void* buf, size_t n);
ssize_t I2CWrite(int fd, const void* buf, size_t n);

}  // namespace fake_board
