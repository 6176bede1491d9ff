// What the motor's tests share: a motor on a simulated rig of its own, seen
// through a chip that records every call, and the motor's log texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hardware/motor.h"
#include "platform/gpio.h"
#include "platform/wiring.h"
#include "sim/rig.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace kestrava::hardware {

// For gtest's messages.
inline void PrintTo(Direction d, std::ostream* os) {
  *os << DirectionText(d);
}

}  // namespace kestrava::hardware

namespace kestrava::testing {

using namespace std::chrono_literals;

// A small number per thread that, unlike std::thread::id, is never given to
// a later thread: tells which task wrote a pin.
inline int ThreadSerial() {
  static std::atomic<int> serials{0};
  thread_local const int me = ++serials;
  return me;
}

// Forwards to the simulated rig's chip and keeps every call, with the writing
// thread, so a test can tell who drove which pin when.
class RecordingChip final : public GpioChip {
 public:
  struct PinWrite {
    std::uint8_t pin;
    bool high;
    int thread;  // ThreadSerial() of the writer
  };

  explicit RecordingChip(std::unique_ptr<GpioChip> inner) : inner_(std::move(inner)) {}

  Error SetOutput(std::uint8_t line) override {
    {
      std::lock_guard lock(mu_);
      outputs_.push_back(line);
    }
    return inner_->SetOutput(line);
  }
  void Write(std::uint8_t line, bool high) override {
    {
      std::lock_guard lock(mu_);
      if (released_) ++writes_after_release_;
      writes_.push_back({line, high, ThreadSerial()});
    }
    inner_->Write(line, high);
  }
  Error Release() override {
    {
      std::lock_guard lock(mu_);
      ++releases_;
      released_ = true;
    }
    return release_error_ ? Error(release_error_) : inner_->Release();
  }
  void DriveLowForExit() noexcept override { inner_->DriveLowForExit(); }

  // Release fails with this text (after releasing nothing).
  void FailRelease(const char* text) { release_error_ = text; }

  std::vector<std::uint8_t> Outputs() const {
    std::lock_guard lock(mu_);
    return outputs_;
  }
  std::size_t Mark() const {
    std::lock_guard lock(mu_);
    return writes_.size();
  }
  std::vector<PinWrite> WritesSince(std::size_t mark) const {
    std::lock_guard lock(mu_);
    return {writes_.begin() + static_cast<std::ptrdiff_t>(mark), writes_.end()};
  }
  int Releases() const {
    std::lock_guard lock(mu_);
    return releases_;
  }
  int WritesAfterRelease() const {
    std::lock_guard lock(mu_);
    return writes_after_release_;
  }

 private:
  std::unique_ptr<GpioChip> inner_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> outputs_;
  std::vector<PinWrite> writes_;
  int releases_ = 0;
  bool released_ = false;
  int writes_after_release_ = 0;
  const char* release_error_ = nullptr;
};

// A motor on a rig of its own. The motor goes first when this ends: closing,
// it joins its tasks and releases the chip, and the rig outlives both.
struct MotorRig {
  explicit MotorRig(const sim::RigConfig& config = {}) : rig(std::make_unique<sim::Rig>(config)) {
    auto opened = rig->OpenGpio();
    EXPECT_FALSE(opened.err) << opened.err.Text();
    auto recording = std::make_unique<RecordingChip>(std::move(opened.chip));
    chip = recording.get();
    motor = hardware::NewMotorOn({std::move(recording), {}});
  }

  bool Level(std::uint8_t pin) const { return rig->Level(pin); }
  // All three lines low.
  bool AllLow() const {
    return !Level(wiring::kIn1) && !Level(wiring::kIn2) && !Level(wiring::kEnable);
  }

  std::unique_ptr<sim::Rig> rig;
  RecordingChip* chip = nullptr;  // owned by the motor
  std::unique_ptr<hardware::Motor> motor;
};

// The writes to the two bridge inputs, in order, as "17+" / "27-".
inline std::vector<std::string> InputWrites(const std::vector<RecordingChip::PinWrite>& writes) {
  std::vector<std::string> out;
  for (const auto& w : writes) {
    if (w.pin != wiring::kEnable) out.push_back(std::to_string(w.pin) + (w.high ? "+" : "-"));
  }
  return out;
}

inline int CountHigh(const std::vector<RecordingChip::PinWrite>& writes, std::uint8_t pin) {
  return static_cast<int>(std::count_if(writes.begin(), writes.end(),
                                        [&](const auto& w) { return w.pin == pin && w.high; }));
}

// Waits for `pred`; false after `limit`, a bound against a hang only.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

using testing::ThreadsOfProcess;

// The motor's log lines, byte for byte.
inline const std::string kStarted = "🔄 PWM-Loop gestartet. Drehrichtung:  ";
inline const std::string kLoopEnded = "🛑 PWM-Loop beendet";
inline const std::string kLimit = "🏁 Endanschlag erreicht.";
inline const std::string kReversal = "↩️ Richtungswechsel erkannt → StopSoft()";
inline const std::string kSoftStop = "🧘 Sanftes Stoppen gestartet...";
inline const std::string kNoAnswer = "⚠️ PWM-Loop reagiert nicht – Zwangsstopp";
inline const std::string kStopped = "✅ Motor gestoppt.";
inline std::string Started(hardware::Direction d) {
  return kStarted + std::string(hardware::DirectionText(d));
}
inline std::string Up(int d) {
  return "🧘 RampUp d= " + std::to_string(d);
}
inline std::string Down(int d) {
  return "🧘 RampDown d= " + std::to_string(d);
}
inline std::string Full(int d) {
  return "⚡️ Vollgas erreicht: " + std::to_string(d) + "%";
}

inline std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The step lines of a ramp of step 5 from `from` towards `to`: every value
// after the first that lies strictly before the target.
inline std::vector<std::string> UpLines(int from, int to) {
  std::vector<std::string> out;
  for (int d = from + 5; d < to; d += 5) out.push_back(Up(d));
  return out;
}
inline std::vector<std::string> DownLines(int from) {
  std::vector<std::string> out;
  for (int d = from - 5; d > 0; d -= 5) out.push_back(Down(d));
  return out;
}
// What a soft stop from `duty` logs: the PWM task takes the request
// (`handover`), or none does and the timer runs out.
inline std::vector<std::string> SoftStopLines(int duty, bool handover) {
  return Concat({{kSoftStop}, DownLines(duty), {handover ? kLoopEnded : kNoAnswer, kStopped}});
}

inline std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
inline std::ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// A fresh motor per test, with the log caught for the whole test.
class MotorFixture : public ::testing::Test {
 protected:
  hardware::Motor& motor() { return *motor_rig_->motor; }
  RecordingChip& chip() { return *motor_rig_->chip; }
  sim::Rig& rig() { return *motor_rig_->rig; }

  // A fresh motor; the old one closes first.
  void Renew() {
    motor_rig_.reset();
    motor_rig_ = std::make_unique<MotorRig>();
  }

  // Run, and wait until its ramp has reached `speed` (it logs so).
  void Drive(hardware::Direction direction, int speed) {
    const std::size_t mark = log_.Mark();
    motor().Run(direction, speed);
    ASSERT_TRUE(log_.WaitFor(Full(speed), 1, mark)) << ::testing::PrintToString(log_.Lines(mark));
    ASSERT_EQ(motor().GetPWM(), speed);
  }

  void ExpectStopped() {
    const auto s = motor().Inspect();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.duty, 0);
    EXPECT_EQ(s.direction, hardware::Direction::Stop);
    EXPECT_FALSE(s.driving);
    EXPECT_TRUE(motor_rig_->AllLow());
  }

  LogCapture log_;  // first: it outlives the motor, whose Close may log
  std::unique_ptr<MotorRig> motor_rig_ = std::make_unique<MotorRig>();
};

}  // namespace kestrava::testing
