#include "hardware/pwm.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/wiring.h"

namespace kestrava::hardware {
namespace {

using wiring::kEnable;

constexpr std::int64_t kPeriodNs = wiring::kPwmPeriod.count();
constexpr std::int64_t kNsPerDuty = kPeriodNs / 100;  // 100 duty steps make the period
constexpr std::int64_t kCatchUpLimitNs = 10 * kPeriodNs;
// Above ordinary threads, well below the kernel's own real-time work.
constexpr int kPwmPriority = 20;

}  // namespace

void PwmShared::StorePosition(const PwmPosition& p) {
  // All in one order (sequentially consistent, no fences): a reader that saw
  // any of the three new values sees the count changed.
  const std::uint32_t seq = position_seq_.load();
  position_seq_.store(seq + 1);
  angle_.store(p.angle);
  at_ns_.store(p.at_ns);
  rate_.store(p.rate);
  position_seq_.store(seq + 2);
}

bool PwmShared::LoadPosition(PwmPosition& out) const {
  // The writer is the loop, at a lower priority than the PWM may have: on a
  // single core a PWM that spun here would keep it from finishing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint32_t before = position_seq_.load();
    if (before & 1) continue;
    PwmPosition p;
    p.angle = angle_.load();
    p.at_ns = at_ns_.load();
    p.rate = rate_.load();
    if (position_seq_.load() != before) continue;
    out = p;
    return true;
  }
  return false;
}

PwmCycle::PwmCycle(GpioChip& chip, PwmShared& shared, std::uint16_t run, Direction direction,
                   std::int64_t now_ns)
    : chip_(chip), shared_(shared), run_(run), direction_(direction), period_start_(now_ns) {
  shared_.LoadPosition(position_);
}

PwmCycle::Next PwmCycle::End(PwmExit exit) {
  if (exit == PwmExit::Limit) {
    log::Line("🏁 Endanschlag erreicht.");
    chip_.Write(kEnable, false);
  } else {
    chip_.Write(kEnable, false);
    log::Line("🛑 PWM-Loop beendet");
  }
  return {Next::Exit, 0, exit};
}

PwmCycle::Next PwmCycle::Step(std::int64_t now_ns) {
  if (high_) {
    // The end of the high part; the period goes on low.
    chip_.Write(kEnable, false);
    high_ = false;
    period_start_ += kPeriodNs;
    return {Next::Wait, period_start_};
  }
  // A late wake-up is made good by the next period, so the mean stays at
  // 8 ms; only after a long hold-up (a stopped process, a starved machine)
  // start afresh instead of hurrying through the missed periods.
  if (now_ns - period_start_ > kCatchUpLimitNs) period_start_ = now_ns;

  const PwmCommand cmd = PwmCommand::Unpack(shared_.word.load(std::memory_order_acquire));
  if (cmd.run != run_) return End(PwmExit::Superseded);
  if (cmd.stop) return End(PwmExit::Stopped);
  shared_.LoadPosition(position_);
  // Where the mast is now, from the last reading at the rate it turned: the
  // readings come far less often than the periods.
  const double angle = position_.At(now_ns);
  // Only the limit ahead counts, so a mast beyond one can be driven back.
  // NaN compares false both ways and never stops the cycle.
  if ((direction_ == Direction::Left && angle < wiring::kLeftLimit) ||
      (direction_ == Direction::Right && angle > wiring::kRightLimit)) {
    return End(PwmExit::Limit);
  }
  if (cmd.duty <= 0) {
    chip_.Write(kEnable, false);
    return {Next::Idle, 0};
  }
  // At duty 100 the high part is the whole period: one short low pulse
  // between two periods.
  chip_.Write(kEnable, true);
  high_ = true;
  return {Next::Wait, period_start_ + cmd.duty * kNsPerDuty};
}

void ThreadPwm::Start(std::unique_ptr<PwmCycle> cycle, Ended ended) {
  Join();
  thread_ = std::thread([this, cycle = std::move(cycle), ended = std::move(ended)] {
    // Wake on time, and ahead of ordinary threads where the process may do
    // so; without it the thread simply runs as it is.
    PreferRealtime(kPwmPriority);
    cycle->Resume(MonotonicNs());
    log::Printf("🔄 PWM-Loop gestartet. Drehrichtung:  {}", DirectionText(cycle->direction()));
    // Nothing below allocates, logs (but on the way out) or locks.
    for (;;) {
      const std::uint32_t seen = shared_.wake.load(std::memory_order_acquire);
      const PwmCycle::Next next = cycle->Step(MonotonicNs());
      if (next.kind == PwmCycle::Next::Exit) {
        ended(cycle->run(), next.exit);
        return;
      }
      if (next.kind == PwmCycle::Next::Idle) {
        shared_.wake.wait(seen, std::memory_order_acquire);
        cycle->Resume(MonotonicNs());
        continue;
      }
      SleepUntilNs(next.at_ns);
    }
  });
}

void ThreadPwm::Wake() {
  shared_.wake.fetch_add(1, std::memory_order_release);
  shared_.wake.notify_all();
}

void ThreadPwm::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrava::hardware
