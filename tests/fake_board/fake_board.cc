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
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/i2c.h"
#include "sim/rig.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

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

const Libc& C() {
  static const Libc* libc = new Libc();
  return *libc;
}

// ---------------------------------------------------------------------------
// The board.

struct ChipSpec {
  const char* label;
  unsigned lines;
};
constexpr ChipSpec kChips[] = {
    {"gpio-brcmstb@107d508500", 32},
    {"gpio-brcmstb@107d508520", 4},
    {"gpio-brcmstb@107d517c00", 17},
    {"gpio-brcmstb@107d517c20", 6},
    {"pinctrl-rp1", 54},
};
constexpr int kChipCount = static_cast<int>(std::size(kChips));
constexpr int kBridgeChip = 4;
// The character devices' numbers, as the kernel gives them and sysfs repeats.
constexpr unsigned kGpioMajor = 254;
constexpr unsigned kI2CMajor = 89;
constexpr int kI2CBus = 1;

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

kestrava::sim::Rig& TheRig() {
  // Made on first use and never destroyed: the program drives its lines until
  // the very end.
  static kestrava::sim::Rig* rig = [] {
    // The model's own transfer log would double the program's.
    kestrava::SetI2CLogLevel(kestrava::I2CLogLevel::Info);
    kestrava::sim::RigConfig config;
    config.start_angle = EnvNumber("KESTRAVA_FAKE_ANGLE", config.start_angle);
    config.speed = EnvNumber("KESTRAVA_FAKE_SPEED", config.speed);
    if (const char* t = std::getenv("KESTRAVA_FAKE_TRACE")) config.trace_path = t;
    return new kestrava::sim::Rig(config);
  }();
  return *rig;
}

// ---------------------------------------------------------------------------
// Paths the board answers.

enum class PathKind { None, Chip, MissingChip, SysDev, SysSubsystem, SysChipDir, I2C, MissingI2C };

struct PathInfo {
  PathKind kind = PathKind::None;
  int index = -1;  // chip number or bus
};

// "gpiochip<N>" at the start of `s`: N, with `s` moved past it; -1 otherwise.
int ChipNumber(std::string_view& s) {
  constexpr std::string_view kPrefix = "gpiochip";
  if (!s.starts_with(kPrefix)) return -1;
  s.remove_prefix(kPrefix.size());
  int n = 0;
  std::size_t digits = 0;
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
      if (bus == std::to_string(kI2CBus)) return {PathKind::I2C, kI2CBus};
      return {PathKind::MissingI2C, -1};
    }
    const int n = ChipNumber(rest);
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
    return {PathKind::MissingChip, n};
  }
  return {};
}

// The attributes of a node or sysfs entry of the board; false for paths that
// do not exist on it (errno set).
struct NodeAttr {
  mode_t mode;
  unsigned major, minor;
};

bool Attr(const PathInfo& info, NodeAttr& a) {
  switch (info.kind) {
    case PathKind::Chip:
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
    default:
      errno = ENOENT;
      return false;
  }
}

template <typename Stat>
void Fill(const NodeAttr& a, Stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = a.mode;
  st->st_rdev = makedev(a.major, a.minor);
  st->st_nlink = 1;
  st->st_blksize = 4096;
}

void FillStatx(const NodeAttr& a, struct statx* st) {
  std::memset(st, 0, sizeof *st);
  st->stx_mask = STATX_TYPE | STATX_MODE | STATX_NLINK;
  st->stx_mode = static_cast<std::uint16_t>(a.mode);
  st->stx_nlink = 1;
  st->stx_blksize = 4096;
  st->stx_rdev_major = a.major;
  st->stx_rdev_minor = a.minor;
}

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

constexpr int kMaxFd = 4096;
// A lock-free look at every read, write, ioctl and close of the process.
std::array<std::atomic<FdKind>, kMaxFd> g_kinds{};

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

Board& TheBoard() {
  static Board* board = new Board();
  return *board;
}

FdKind KindOf(int fd) {
  if (fd < 0 || fd >= kMaxFd) return FdKind::None;
  return g_kinds[fd].load(std::memory_order_acquire);
}

int NewFd(int flags, FakeFd state) {
  const int fd = C().open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    C().close(fd);
    errno = EMFILE;
    return -1;
  }
  Board& b = TheBoard();
  std::lock_guard lock(b.mu);
  const FdKind kind = state.kind;
  b.fds[fd] = std::move(state);
  g_kinds[fd].store(kind, std::memory_order_release);
  return fd;
}

int SysfsFile(const std::string& text, int flags) {
  const int fd = memfd_create("fake-sysfs", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  if (C().write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    C().close(fd);
    errno = EIO;
    return -1;
  }
  return fd;
}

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
      if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
      }
      return SysfsFile(std::to_string(kGpioMajor) + ":" + std::to_string(info.index) + "\n", flags);
    case PathKind::SysSubsystem:
    case PathKind::SysChipDir:
      errno = EISDIR;
      return -1;
    default:
      errno = ENOENT;
      return -1;
  }
}

template <typename Open, typename... Rest>
int OpenVia(Open real, const char* path, int flags, va_list ap, Rest... rest) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  const int fd = OpenBoard(path, flags);
  if (fd != -2) return fd;
  return real(rest..., path, flags, mode);
}

// --- GPIO ioctls ------------------------------------------------------------

void CopyName(char (&dst)[GPIO_MAX_NAME_SIZE], std::string_view src) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, src.data(), std::min(src.size(), sizeof dst - 1));
}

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
      const unsigned offset = info->line_offset;
      if (offset >= spec.lines) {
        errno = EINVAL;
        return -1;
      }
      std::lock_guard lock(b.mu);
      const auto& line = b.lines[chip][offset];
      std::memset(info, 0, sizeof *info);
      info->line_offset = offset;
      if (chip == kBridgeChip) CopyName(info->name, "GPIO" + std::to_string(offset));
      if (line.holder >= 0) {
        info->flags = GPIOLINE_FLAG_KERNEL | (line.output ? GPIOLINE_FLAG_IS_OUT : 0);
        CopyName(info->consumer, line.consumer);
      }
      return 0;
    }
    case GPIO_GET_LINEHANDLE_IOCTL: {
      auto* req = static_cast<gpiohandle_request*>(arg);
      if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) {
        errno = EINVAL;
        return -1;
      }
      const bool output = (req->flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
      if (output == ((req->flags & GPIOHANDLE_REQUEST_INPUT) != 0)) {
        errno = EINVAL;
        return -1;
      }
      FakeFd handle{.kind = FdKind::Lines, .chip = chip, .output = output};
      {
        std::lock_guard lock(b.mu);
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
      if (chip == kBridgeChip && output) {
        auto opened = TheRig().OpenGpio();
        if (opened.err) {
          errno = EIO;
          return -1;
        }
        handle.gpio = std::move(opened.chip);
        for (unsigned i = 0; i < req->lines; ++i) {
          const auto offset = static_cast<std::uint8_t>(req->lineoffsets[i]);
          if (handle.gpio->SetOutput(offset)) {
            errno = EBUSY;
            return -1;
          }
          handle.gpio->Write(offset, req->default_values[i] != 0);
        }
      }
      const std::string consumer(req->consumer_label,
                                 strnlen(req->consumer_label, sizeof req->consumer_label));
      std::vector<unsigned> offsets = handle.offsets;
      const int hfd = NewFd(O_CLOEXEC, std::move(handle));
      if (hfd < 0) return -1;
      std::lock_guard lock(b.mu);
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

// --- I2C --------------------------------------------------------------------

int I2CIoctl(int fd, unsigned long request, unsigned long arg) {
  if (request != I2C_SLAVE && request != I2C_SLAVE_FORCE) {
    std::fprintf(stderr, "fake board: ioctl 0x%lx on /dev/i2c-%d not supported\n", request,
                 kI2CBus);
    errno = ENOTTY;
    return -1;
  }
  if (arg > 0x7F) {
    errno = EINVAL;
    return -1;
  }
  auto opened = TheRig().OpenI2C(kI2CBus, static_cast<std::uint8_t>(arg));
  if (opened.err) {
    errno = EINVAL;
    return -1;
  }
  Board& b = TheBoard();
  std::lock_guard lock(b.mu);
  auto it = b.fds.find(fd);
  if (it == b.fds.end()) {
    errno = EBADF;
    return -1;
  }
  it->second.i2c = std::move(opened.dev);
  return 0;
}

// A transfer on the I2C descriptor. A device that does not answer is what the
// Pi's driver reports as EREMOTEIO; so is a transfer before any address.
template <typename Transfer>
ssize_t I2CTransfer(int fd, std::size_t n, Transfer transfer) {
  Board& b = TheBoard();
  I2CDevice* dev = nullptr;
  {
    std::lock_guard lock(b.mu);
    auto it = b.fds.find(fd);
    if (it == b.fds.end()) {
      errno = EBADF;
      return -1;
    }
    dev = it->second.i2c.get();
  }
  // The device stays while the descriptor is open; the program does not close
  // it during a transfer.
  if (!dev || transfer(*dev)) {
    errno = EREMOTEIO;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

// --- /dev listing -------------------------------------------------------------

// The directory streams on /dev: the real entries without the machine's own
// gpiochip nodes, then the board's.
struct DevListing {
  int next_chip = 0;
  bool real_done = false;
  dirent entry{};
  dirent64 entry64{};
};
std::mutex g_dirs_mu;
std::map<DIR*, DevListing> g_dirs;

bool IsDevDir(const char* name) {
  return name && (std::strcmp(name, "/dev") == 0 || std::strcmp(name, "/dev/") == 0);
}

bool IsChipName(const char* name) {
  std::string_view s(name);
  return ChipNumber(s) >= 0 && s.empty();
}

template <typename Entry, typename Real>
Entry* ReadDev(DIR* dir, Real real, Entry DevListing::*slot) {
  {
    std::lock_guard lock(g_dirs_mu);
    if (g_dirs.find(dir) == g_dirs.end()) return real(dir);
  }
  for (;;) {
    bool real_done;
    {
      std::lock_guard lock(g_dirs_mu);
      real_done = g_dirs[dir].real_done;
    }
    if (real_done) break;
    const int saved = errno;
    Entry* e = real(dir);
    if (!e) {
      errno = saved;
      std::lock_guard lock(g_dirs_mu);
      g_dirs[dir].real_done = true;
      break;
    }
    if (!IsChipName(e->d_name)) return e;
  }
  std::lock_guard lock(g_dirs_mu);
  DevListing& l = g_dirs[dir];
  if (l.next_chip >= kChipCount) return nullptr;
  Entry& e = l.*slot;
  std::memset(&e, 0, sizeof e);
  e.d_ino = 1000 + l.next_chip;
  e.d_type = DT_CHR;
  e.d_reclen = sizeof e;
  std::snprintf(e.d_name, sizeof e.d_name, "gpiochip%d", l.next_chip);
  ++l.next_chip;
  return &e;
}

// scandir on /dev, as libgpiod's chip iterator lists the chips: the real
// entries that pass the filter, without the machine's gpiochip nodes, and the
// board's chips that pass it, sorted as asked.
template <typename Entry, typename Real, typename Filter, typename Compare>
int ScanDev(const char* name, Entry*** list, Filter filter, Compare compare, Real real) {
  if (!IsDevDir(name)) return real(name, list, filter, compare);
  Entry** found = nullptr;
  const int n = real(name, &found, filter, nullptr);
  if (n < 0) return n;
  std::vector<Entry*> kept;
  for (int i = 0; i < n; ++i) {
    if (IsChipName(found[i]->d_name)) {
      std::free(found[i]);
    } else {
      kept.push_back(found[i]);
    }
  }
  std::free(found);
  for (int chip = 0; chip < kChipCount; ++chip) {
    auto* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (!e) break;
    e->d_ino = 1000 + chip;
    e->d_type = DT_CHR;
    e->d_reclen = sizeof(Entry);
    std::snprintf(e->d_name, sizeof e->d_name, "gpiochip%d", chip);
    if (filter && !filter(e)) {
      std::free(e);
      continue;
    }
    kept.push_back(e);
  }
  if (compare) {
    std::sort(kept.begin(), kept.end(), [compare](Entry* a, Entry* b) {
      return compare(const_cast<const Entry**>(&a), const_cast<const Entry**>(&b)) < 0;
    });
  }
  auto* out =
      static_cast<Entry**>(std::malloc(sizeof(Entry*) * std::max<std::size_t>(1, kept.size())));
  if (!out) {
    for (Entry* e : kept) std::free(e);
    errno = ENOMEM;
    return -1;
  }
  std::copy(kept.begin(), kept.end(), out);
  *list = out;
  return static_cast<int>(kept.size());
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
      return I2CTransfer(fd, n, [&](I2CDevice& d) {
        return static_cast<bool>(d.Read({static_cast<std::uint8_t*>(buf), n}));
      });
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
      return I2CTransfer(fd, n, [&](I2CDevice& d) {
        return static_cast<bool>(d.Write({static_cast<const std::uint8_t*>(buf), n}));
      });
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

FAKE_EXPORT DIR* opendir(const char* name) {
  DIR* dir = C().opendir(name);
  if (dir && IsDevDir(name)) {
    std::lock_guard lock(g_dirs_mu);
    g_dirs[dir] = DevListing{};
  }
  return dir;
}

FAKE_EXPORT int closedir(DIR* dir) {
  {
    std::lock_guard lock(g_dirs_mu);
    g_dirs.erase(dir);
  }
  return C().closedir(dir);
}

FAKE_EXPORT struct dirent* readdir(DIR* dir) {
  return ReadDev(dir, C().readdir, &DevListing::entry);
}

FAKE_EXPORT struct dirent64* readdir64(DIR* dir) {
  return ReadDev(dir, C().readdir64, &DevListing::entry64);
}

FAKE_EXPORT int scandir(const char* name, struct dirent*** list,
                        int (*filter)(const struct dirent*),
                        int (*compare)(const struct dirent**, const struct dirent**)) {
  return ScanDev(name, list, filter, compare, C().scandir);
}

FAKE_EXPORT int scandir64(const char* name, struct dirent64*** list,
                          int (*filter)(const struct dirent64*),
                          int (*compare)(const struct dirent64**, const struct dirent64**)) {
  return ScanDev(name, list, filter, compare, C().scandir64);
}
