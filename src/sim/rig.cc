#include "sim/rig.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/wiring.h"

namespace kestrava::sim {
namespace {

using Clock = std::chrono::steady_clock;

using wiring::kEnable;
using wiring::kIn1;
using wiring::kIn2;
// gpiochip0 of the Pi exposes 54 lines; a request beyond them fails there too.
constexpr std::size_t kLines = 54;

// The converter: one count is 4.096 / 32767 V in the system's scale, a
// conversion at 128 samples per second takes 7.8 ms.
constexpr int kBus = wiring::kI2CBus;
constexpr std::uint8_t kAddr = wiring::kAdcAddress;
constexpr auto kConversionTime = std::chrono::microseconds(7800);
constexpr std::uint16_t kOsBit = 0x8000;
// The chip's power-on configuration word.
constexpr std::uint16_t kConfigReset = 0x8583;

std::int16_t CountsAt(double volts) {
  const double counts = std::round(volts * 32767.0 / 4.096);
  if (std::isnan(counts)) return 0;
  return static_cast<std::int16_t>(std::clamp(counts, -32768.0, 32767.0));
}

// Appends `v` with `decimals` places (at most 3) to `out`, rounded as
// printf's %.Nf rounds the exact binary value, without printf: the
// fatal-signal path writes trace lines too.
char* AppendFixed(char* out, double v, int decimals) {
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const double a = std::fabs(v);
  double scaled = a * scale;
  if (!(scaled < 9e15)) scaled = 0;  // never on a mast within its stops
  // The product's rounding error decides a tie that the rounding made.
  const double err = std::fma(a, scale, -scaled);
  const double floor = std::floor(scaled);
  const double frac = scaled - floor;
  auto n = static_cast<unsigned long long>(floor);
  if (frac > 0.5 || (frac == 0.5 && (err > 0 || (err == 0 && n % 2 == 1)))) ++n;
  if (std::signbit(v) && v != 0) *out++ = '-';
  const auto unit = static_cast<unsigned long long>(scale);
  unsigned long long whole = n / unit;
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  while (k > 0) *out++ = digits[--k];
  if (decimals > 0) {
    *out++ = '.';
    for (unsigned long long d = unit / 10; d > 0; d /= 10) {
      *out++ = static_cast<char>('0' + n % unit / d % 10);
    }
  }
  return out;
}

// The trace file, appended to with one unbuffered write per line so that the
// file is complete however the process ends.
class TraceFile {
 public:
  TraceFile() = default;
  explicit TraceFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (!fd_.ok()) {
      log::Printf("sim: Trace-Datei nicht geöffnet: {}", Error::FromErrno("open " + path, errno));
    }
  }
  bool open() const { return fd_.ok(); }
  void Append(const char* line, std::size_t n) const {
    // A trace line that cannot be written is lost; the rig goes on.
    [[maybe_unused]] ssize_t r = ::write(fd_.get(), line, n);
  }

 private:
  Fd fd_;
};

// The whole simulated rig behind one mutex: the mast, the pins and the
// converter's registers. Every device handle works on it.
struct Core {
  explicit Core(RigConfig c) : config(std::move(c)) {
    if (!config.trace_path.empty()) {
      RestoreLevels();
      trace = std::make_unique<TraceFile>(config.trace_path);
    }
    if (!config.conversions_path.empty()) {
      conversions_file = std::make_unique<TraceFile>(config.conversions_path);
    }
    angle = std::clamp(config.start_angle, kMinAngle, kMaxAngle);
    // An obstacle holds the mast on the side where it starts; one at the
    // start angle itself holds it both ways.
    if (config.block) {
      if (*config.block >= angle) max_angle = std::min(max_angle, *config.block);
      if (*config.block <= angle) min_angle = std::max(min_angle, *config.block);
    }
    for (int line : config.gpio_busy) {
      if (line >= 0 && static_cast<std::size_t>(line) < kLines) owner[line] = kOtherProcess;
    }
  }

  // The levels the trace file ends with; lines that are no trace line are
  // skipped.
  void RestoreLevels() {
    std::ifstream in(config.trace_path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      double ms, at;
      int pin, high;
      if (fields >> ms >> pin >> high >> at && pin >= 0 && static_cast<std::size_t>(pin) < kLines) {
        level[pin] = high != 0;
      }
    }
  }

  static constexpr int kOtherProcess = -1;  // owner of a line held by another process

  // Everything below is guarded by mu.
  mutable std::mutex mu;
  const RigConfig config;
  const Clock::time_point born = Clock::now();
  std::unique_ptr<TraceFile> trace;
  std::unique_ptr<TraceFile> conversions_file;

  // The mast: its angle at `since`, moving at a constant rate until the next
  // pin change.
  double angle = 0;
  Clock::time_point since = born;
  double min_angle = kMinAngle;  // the mechanical stops, or an obstacle
  double max_angle = kMaxAngle;

  // GPIO: the levels, and which open chip (by id, 0 = none) drives a line.
  std::array<bool, kLines> level{};
  std::array<int, kLines> owner{};
  int chips_opened = 0;
  int chips_released = 0;
  bool recording = false;
  std::vector<PinEvent> events;

  // The converter's registers.
  std::uint8_t pointer = 0;
  std::uint16_t config_reg = kConfigReset;
  std::int16_t conversion_reg = 0;
  std::array<std::uint16_t, 2> thresholds{0x8000, 0x7FFF};
  bool converting = false;
  std::int16_t pending = 0;
  Clock::time_point ready_at{};
  int conversions = 0;
  int attempts = 0;       // configuration writes that would start a conversion
  bool bus_dead = false;  // with FailAfter: the device stopped acknowledging

  double Rate() const {
    if (!level[kEnable] || level[kIn1] == level[kIn2]) return 0;
    return level[kIn1] ? -config.speed : config.speed;
  }

  double AngleAt(Clock::time_point t) const {
    const double rate = Rate();
    if (rate == 0 || t <= since) return angle;
    const double moved = rate * std::chrono::duration<double>(t - since).count();
    // The rate is constant since the last change, so clamping the straight
    // line gives exactly the mast that ran into a stop and stayed there.
    return std::clamp(angle + moved, min_angle, max_angle);
  }

  void Advance(Clock::time_point t) {
    angle = AngleAt(t);
    since = t;
  }

  double Ms(Clock::time_point t) const {
    return std::chrono::duration<double, std::milli>(t - born).count();
  }

  void SetLevel(std::uint8_t pin, bool high) {
    if (level[pin] == high) return;
    const auto now = Clock::now();
    Advance(now);
    level[pin] = high;
    const double ms = Ms(now);
    TraceLine(ms, pin, high);
    if (recording) events.push_back(PinEvent{ms, pin, high, angle});
  }

  // "ms pin level angle", one write; async-signal-safe.
  void TraceLine(double ms, std::uint8_t pin, bool high) const {
    if (!trace || !trace->open()) return;
    char line[96];
    char* p = AppendFixed(line, ms, 3);
    *p++ = ' ';
    if (pin >= 10) *p++ = static_cast<char>('0' + pin / 10);
    *p++ = static_cast<char>('0' + pin % 10);
    *p++ = ' ';
    *p++ = high ? '1' : '0';
    *p++ = ' ';
    p = AppendFixed(p, angle, 2);
    *p++ = '\n';
    trace->Append(line, static_cast<std::size_t>(p - line));
  }

  // A finished conversion lands in the conversion register when anyone next
  // looks at the chip; the result is the same as if it had landed on time.
  void Settle(Clock::time_point now) {
    if (converting && now >= ready_at) {
      conversion_reg = pending;
      converting = false;
    }
  }

  std::uint16_t Register(std::uint8_t p) const {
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
};

class SimGpio final : public GpioChip {
 public:
  SimGpio(Core& s, int id) : s_(s), id_(id) {}
  ~SimGpio() override { Release(); }

  Error SetOutput(std::uint8_t line) override {
    std::lock_guard lock(s_.mu);
    const auto refused = [line](int errnum) {
      return Error::FromErrno(fmt::format("request line {} on gpiochip0", line), errnum);
    };
    if (released_) return refused(EBADF);
    if (line >= kLines) return refused(EINVAL);
    if (s_.owner[line] != 0 && s_.owner[line] != id_) return refused(EBUSY);
    s_.owner[line] = id_;
    // A requested output starts low, as the board's driver requests it.
    s_.SetLevel(line, false);
    return {};
  }

  void Write(std::uint8_t line, bool high) override {
    if (line >= kLines || !gate_.Enter()) return;
    {
      std::lock_guard lock(s_.mu);
      if (s_.owner[line] == id_) s_.SetLevel(line, high);
    }
    gate_.Leave();
  }

  void DriveLowForExit() noexcept override {
    (void)gate_.ShutWithin(kExitWaitUs);
    // The rig's lock is taken if it comes free soon; a thread that died
    // holding it never gives it back, and the process is ending anyway.
    bool locked = false;
    for (int tries = 0; tries < 200 && !(locked = s_.mu.try_lock()); ++tries) {
      timespec pause{0, 100'000};
      nanosleep(&pause, nullptr);
    }
    const auto now = Clock::now();
    for (std::size_t line = 0; line < kLines; ++line) {
      if (s_.owner[line] != id_ || !s_.level[line]) continue;
      // SetLevel without its in-memory record, which allocates.
      s_.Advance(now);
      s_.level[line] = false;
      s_.TraceLine(s_.Ms(now), static_cast<std::uint8_t>(line), false);
    }
    if (locked) s_.mu.unlock();
  }

  Error Release() override {
    gate_.Shut();
    std::lock_guard lock(s_.mu);
    if (released_) return {};
    released_ = true;
    // A released line keeps driving its last level on the Pi; only the
    // ownership ends.
    for (auto& o : s_.owner) {
      if (o == id_) o = 0;
    }
    ++s_.chips_released;
    return {};
  }

 private:
  static constexpr long kExitWaitUs = 20'000;

  Core& s_;
  const int id_;
  WriteGate gate_;
  bool released_ = false;  // guarded by s_.mu
};

class SimI2C final : public I2CDevice {
 public:
  SimI2C(Core& s, int bus, std::uint8_t addr)
      : s_(s), node_(fmt::format("/dev/i2c-{}", bus)), addr_(addr), present_(addr == kAddr) {}
  ~SimI2C() override { Close(); }

  Error Write(std::span<const std::uint8_t> bytes) override {
    Error err = DoWrite(bytes);
    LogI2CWrite(node_, addr_, bytes, err);
    return err;
  }

  Error Read(std::span<std::uint8_t> buffer) override {
    Error err = DoRead(buffer);
    LogI2CRead(node_, addr_, buffer, err);
    return err;
  }

  void Close() override {
    std::lock_guard lock(s_.mu);
    closed_ = true;
  }

 private:
  // Guarded by s_.mu. A device that does not acknowledge fails every
  // transfer the way the Pi's I2C driver reports it.
  Error Unreachable(std::string_view op) const {
    if (closed_) return Error::FromErrno(fmt::format("{} {}", op, node_), EBADF);
    if (!present_ || s_.bus_dead)
      return Error::FromErrno(fmt::format("{} {}", op, node_), EREMOTEIO);
    return {};
  }

  Error DoWrite(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(s_.mu);
    const auto now = Clock::now();
    const bool starts = bytes.size() >= 3 && (bytes[0] & 0x03) == 1 && (bytes[1] & 0x80) != 0;
    if (starts && !closed_ && present_ && s_.config.i2c == RigConfig::I2C::FailAfter &&
        s_.conversions >= s_.config.fail_after) {
      s_.bus_dead = true;
    }
    if (Error e = Unreachable("write")) return e;
    if (starts && s_.config.i2c == RigConfig::I2C::FailAt) {
      // A single glitch: this conversion is not acknowledged, the next works.
      const int n = ++s_.attempts;
      const auto& at = s_.config.fail_at;
      if (std::find(at.begin(), at.end(), n) != at.end()) {
        return Error::FromErrno(fmt::format("write {}", node_), EREMOTEIO);
      }
    }
    s_.Settle(now);
    if (bytes.empty()) return {};
    s_.pointer = bytes[0] & 0x03;
    if (bytes.size() < 3) return {};  // a pointer write; a lone high byte is dropped by the chip
    const auto word = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    switch (s_.pointer) {
      case 0:
        break;  // the conversion register is read-only
      case 1:
        s_.config_reg = word;
        if (word & kOsBit) {
          ++s_.conversions;
          if (s_.conversions_file && s_.conversions_file->open()) {
            char line[64];
            char* p = AppendFixed(line, s_.Ms(now), 3);
            *p++ = ' ';
            p = AppendFixed(p, s_.AngleAt(now), 2);
            *p++ = '\n';
            s_.conversions_file->Append(line, static_cast<std::size_t>(p - line));
          }
          // OS=1 starts a conversion only from power-down; during one it
          // has no effect.
          if (!s_.converting) {
            s_.converting = true;
            s_.pending = CountsAt(VoltsAt(s_.AngleAt(now)));
            s_.ready_at = now + kConversionTime;
          }
        }
        break;
      default:
        s_.thresholds[s_.pointer - 2] = word;
    }
    return {};
  }

  Error DoRead(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(s_.mu);
    if (Error e = Unreachable("read")) return e;
    s_.Settle(Clock::now());
    const std::uint16_t reg = s_.Register(s_.pointer);
    // The chip sends the register high byte first and repeats it for longer reads.
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = static_cast<std::uint8_t>(i % 2 == 0 ? reg >> 8 : reg & 0xFF);
    }
    return {};
  }

  Core& s_;
  const std::string node_;
  const std::uint8_t addr_;
  const bool present_;
  bool closed_ = false;  // guarded by s_.mu
};

// Parses a whole decimal number; false for anything else.
bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// "3" or "3,7,12": positive whole numbers separated by commas.
bool ParseCounts(std::string_view text, std::vector<int>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    double n;
    if (!ParseNumber(item.c_str(), n) || n < 1 || n != std::floor(n) || n > 1e9) return false;
    out.push_back(static_cast<int>(n));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// "27" or "17,22": line numbers below the chip's line count.
bool ParseLines(std::string_view text, std::vector<int>& out) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    double n;
    if (!ParseNumber(item.c_str(), n) || n < 0 || n != std::floor(n) || n >= kLines) return false;
    out.push_back(static_cast<int>(n));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

void Fallback(const char* name, const char* value, std::string_view used) {
  log::Printf("sim: {}=\"{}\" nicht verstanden, verwende {}", name, value, used);
}

}  // namespace

struct Rig::State : Core {
  using Core::Core;
};

RigConfig ConfigFromEnv() {
  RigConfig c;
  if (const char* v = std::getenv("KESTRAVA_SIM_ANGLE")) {
    double a;
    if (ParseNumber(v, a) && a >= kMinAngle && a <= kMaxAngle) {
      c.start_angle = a;
    } else {
      Fallback("KESTRAVA_SIM_ANGLE", v, fmt::format("{}", c.start_angle));
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_SPEED")) {
    double s;
    if (ParseNumber(v, s) && s >= 0) {
      c.speed = s;
    } else {
      Fallback("KESTRAVA_SIM_SPEED", v, fmt::format("{}", c.speed));
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_I2C")) {
    const std::string_view text(v);
    constexpr std::string_view kFailAfter = "fail-after:";
    constexpr std::string_view kFailAt = "fail-at:";
    double n;
    std::vector<int> list;
    if (text == "ok") {
      c.i2c = RigConfig::I2C::Ok;
    } else if (text == "absent") {
      c.i2c = RigConfig::I2C::Absent;
    } else if (text.starts_with(kFailAfter) && ParseNumber(v + kFailAfter.size(), n) && n >= 0 &&
               n == std::floor(n) && n <= 1e9) {
      c.i2c = RigConfig::I2C::FailAfter;
      c.fail_after = static_cast<int>(n);
    } else if (text.starts_with(kFailAt) && ParseCounts(text.substr(kFailAt.size()), list)) {
      c.i2c = RigConfig::I2C::FailAt;
      c.fail_at = std::move(list);
    } else {
      Fallback("KESTRAVA_SIM_I2C", v, "ok");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_GPIO")) {
    const std::string_view text(v);
    constexpr std::string_view kBusy = "busy:";
    std::vector<int> busy;
    if (text == "ok" || text == "refuse") {
      c.gpio_refuse = text == "refuse";
    } else if (text.starts_with(kBusy) && ParseLines(text.substr(kBusy.size()), busy)) {
      c.gpio_busy = std::move(busy);
    } else {
      Fallback("KESTRAVA_SIM_GPIO", v, "ok");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_BLOCK")) {
    double a;
    if (ParseNumber(v, a) && a >= kMinAngle && a <= kMaxAngle) {
      c.block = a;
    } else {
      Fallback("KESTRAVA_SIM_BLOCK", v, "kein Hindernis");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_TRACE")) c.trace_path = v;
  if (const char* v = std::getenv("KESTRAVA_SIM_CONVERSIONS")) c.conversions_path = v;
  if (const char* v = std::getenv("KESTRAVA_SIM_PER_CLIENT")) {
    double n;
    if (ParseNumber(v, n) && n >= 1 && n == std::floor(n) && n <= 1e6) {
      c.per_client = static_cast<std::size_t>(n);
    } else {
      Fallback("KESTRAVA_SIM_PER_CLIENT", v, "die Grenze des Dienstes");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_POWER")) c.power_program = v;
  return c;
}

Rig::Rig(RigConfig config) : state_(std::make_unique<State>(std::move(config))) {}
Rig::~Rig() = default;

const RigConfig& Rig::Config() const {
  return state_->config;
}

GpioOpenResult Rig::OpenGpio() {
  if (state_->config.gpio_refuse) return {nullptr, Error::FromErrno("gpiochip0", EACCES)};
  std::lock_guard lock(state_->mu);
  const int id = ++state_->chips_opened;
  return {std::make_unique<SimGpio>(*state_, id), {}};
}

I2COpenResult Rig::OpenI2C(int bus, std::uint8_t addr) {
  const std::string node = fmt::format("/dev/i2c-{}", bus);
  if (state_->config.i2c == RigConfig::I2C::Absent || bus != kBus) {
    return {nullptr, Error::FromErrno("open " + node, ENOENT)};
  }
  // Like the real I2C_SLAVE request, any 7-bit address is accepted; a
  // missing device shows only when a transfer is not acknowledged.
  if (addr > 0x7F) {
    return {nullptr,
            Error::FromErrno(fmt::format("set address 0x{:02x} on {}", addr, node), EINVAL)};
  }
  return {std::make_unique<SimI2C>(*state_, bus, addr), {}};
}

double Rig::Angle() const {
  std::lock_guard lock(state_->mu);
  return state_->AngleAt(Clock::now());
}

void Rig::SetAngle(double degrees) {
  std::lock_guard lock(state_->mu);
  state_->since = Clock::now();
  state_->angle = std::clamp(degrees, state_->min_angle, state_->max_angle);
}

bool Rig::Level(std::uint8_t pin) const {
  std::lock_guard lock(state_->mu);
  return pin < kLines && state_->level[pin];
}

bool Rig::GpioReleased() const {
  std::lock_guard lock(state_->mu);
  return state_->chips_opened > 0 && state_->chips_released == state_->chips_opened;
}

void Rig::RecordPins(bool on) {
  std::lock_guard lock(state_->mu);
  state_->recording = on;
}

std::vector<PinEvent> Rig::PinEvents() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

int Rig::Conversions() const {
  std::lock_guard lock(state_->mu);
  return state_->conversions;
}

Error Rig::RunPowerCommand(const std::vector<std::string>& args) const {
  if (state_->config.power_program.empty()) {
    log::Printf("🖥️ Simulierter Rotor: sudo {} nicht ausgeführt", fmt::join(args, " "));
    return {};
  }
  return RunProgram(state_->config.power_program, args);
}

Rig& ProcessRig() {
  // Never destroyed: tasks may still drive the pins until the process ends.
  static Rig* rig = new Rig(ConfigFromEnv());
  return *rig;
}

}  // namespace kestrava::sim
