#include "sim/pins.h"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>

#include "platform/clock.h"
#include "sim/rig_state.h"

namespace kestrava::sim {
namespace {

class SimGpio final : public GpioChip {
 public:
  SimGpio(RigState& s, int id) : s_(s), id_(id) {}
  ~SimGpio() override { Release(); }

  Error SetOutput(std::uint8_t line, bool safe_high) override {
    std::lock_guard lock(s_.mu);
    const auto refused = [line](int errnum) {
      return Error::FromErrno(fmt::format("request line {} on gpiochip0", line), errnum);
    };
    if (released_) return refused(EBADF);
    if (line >= kLines) return refused(EINVAL);
    if (s_.pins.owner[line] != 0 && s_.pins.owner[line] != id_) return refused(EBUSY);
    if (s_.pins.owner[line] != id_) order_[requested_++] = line;
    s_.pins.owner[line] = id_;
    safe_high_[line] = safe_high;
    // A requested output starts at its safe level, as the board's driver
    // requests it.
    s_.SetLevel(line, safe_high);
    return {};
  }

  void Write(std::uint8_t line, bool high) override {
    if (line >= kLines || !gate_.Enter()) return;
    {
      std::lock_guard lock(s_.mu);
      if (s_.pins.owner[line] == id_) s_.SetLevel(line, high);
    }
    gate_.Leave();
  }

  void DriveSafeForExit() noexcept override {
    (void)gate_.ShutWithin(kExitWaitUs);
    // The rig's lock is taken if it comes free soon; a thread that died
    // holding it never gives it back, and the process is ending anyway.
    bool locked = false;
    for (int tries = 0; tries < 200 && !(locked = s_.mu.try_lock()); ++tries) {
      SleepUntilNs(MonotonicNs() + 100'000);
    }
    const auto now = s_.Now();
    // In the order requested: the bridge's lines before a brake's.
    for (std::size_t i = 0; i < requested_; ++i) {
      const std::uint8_t line = order_[i];
      const bool safe = safe_high_[line];
      if (s_.pins.owner[line] != id_ || s_.pins.level[line] == safe) continue;
      // SetLevel without its in-memory record, which allocates.
      s_.Advance(now);
      s_.pins.level[line] = safe;
      s_.TraceLine(s_.Ms(now), line, safe);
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
    for (auto& o : s_.pins.owner) {
      if (o == id_) o = 0;
    }
    ++s_.pins.chips_released;
    return {};
  }

 private:
  static constexpr long kExitWaitUs = 20'000;

  RigState& s_;
  const int id_;
  WriteGate gate_;
  bool released_ = false;  // guarded by s_.mu
  // The lines' safe levels, and the lines in the order they were requested
  // (the first `requested_`); guarded by s_.mu.
  std::array<bool, kLines> safe_high_{};
  std::array<std::uint8_t, kLines> order_{};
  std::size_t requested_ = 0;
};

}  // namespace

std::unique_ptr<GpioChip> NewSimGpio(RigState& rig, int id) {
  return std::make_unique<SimGpio>(rig, id);
}

}  // namespace kestrava::sim
