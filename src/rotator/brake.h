// The mast's brake as the control loop commands it. The motor holds the line
// (hardware/motor.h); this decides when it is released and when applied:
//
//   state      event                                 to         what happens
//   Applied    a run is to begin                     Releasing  "🔓 Bremse gelöst", the run waits
//   Releasing  the release time is over              Released   what waited goes on
//   Released   the run ends (the bridge is low)      Settling   the angle is read every 200 ms
//   Settling   two readings within 0.1°              Engaging   the engage time runs
//   Settling   10 s without (or no angle to read)    Engaging   the same: a brake must hold at last
//   Engaging   the engage time is over               Applied    "🔒 Bremse angezogen"
//   Settling,  a run is to begin                     Released   the run begins at once
//   Engaging
//   any        STOP, the end of the process          Applied    at once; under a run, at its end
//
// No run begins unless the brake is Released. Without a brake line every
// run begins at once and nothing here acts. The loop's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/event_loop.h"

namespace kestrava::hardware {
class Motor;
}

namespace kestrava::rotator {

inline constexpr int kDefaultBrakeReleaseMs = 300;
inline constexpr int kDefaultBrakeEngageMs = 2000;

class Brake {
 public:
  // Hands its callback the next angle read, nullopt when there is none.
  using ReadAngle = std::function<void(std::function<void(std::optional<double>)>)>;

  Brake(EventLoop& loop, hardware::Motor& motor) : motor_(motor), timer_(loop) {}
  Brake(const Brake&) = delete;
  Brake& operator=(const Brake&) = delete;

  // How the angle is read, and what goes on once the brake is released for
  // a run that waited. Once, before the first run.
  void Wire(ReadAngle read, std::function<void()> go_on);
  // How long the brake is released before the bridge drives, and how long
  // after the mast stands it is applied. Logged with the old and new values
  // when they change; from the next release or engagement on.
  void SetTimes(std::chrono::milliseconds release, std::chrono::milliseconds engage);

  // Whether the bridge may drive now. False: the brake is being released,
  // and the go-on call comes once it is.
  bool ReadyToDrive();
  // The run has ended and the bridge is low.
  void RunEnded();
  // STOP or the end of the process: applied once the run under way has
  // ended, at once when none is.
  void ApplyWhenStanding();
  void Shutdown();

 private:
  enum class State { Applied, Releasing, Released, Settling, Engaging };

  void Released();
  void Settle();
  void Engage();
  void Apply();

  hardware::Motor& motor_;
  Timer timer_;
  ReadAngle read_;
  std::function<void()> go_on_;
  std::chrono::milliseconds release_{kDefaultBrakeReleaseMs};
  std::chrono::milliseconds engage_{kDefaultBrakeEngageMs};
  State state_ = State::Applied;
  bool running_ = false;   // a run began and has not ended
  bool at_once_ = false;   // applied as soon as the run ends
  bool reading_ = false;   // a settling reading is under way
  unsigned settle_ = 0;    // numbers the settlings: a reading of an earlier one is dropped
  std::optional<double> settle_last_;
  int settle_readings_ = 0;
  bool closed_ = false;
};

}  // namespace kestrava::rotator
