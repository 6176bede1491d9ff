// The rotator core: one control loop that alone commands the motor. Every
// input is an event handled to its end on the loop's thread: a front end's
// command, a finished conversion, a control step, a ramp step, a watch, a
// timeout. The state is explicit (what the motor does, and what the loop
// pursues) and changes only there; the PWM thread is the only other thread
// that touches the bridge, fed by one atomic command word.
//
// Front ends call the operations below from any thread. Each returns at
// once; its `done` runs on the loop's thread once the command has been
// taken (a reply of success means the action was taken), so a front end
// hands the result back to its own thread (service/await_done.h). What the
// loop last published, readers take without waiting (Published).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/calibration.h"
#include "hardware/coasting.h"
#include "hardware/direction.h"
#include "platform/error.h"
#include "platform/event_loop.h"
#include "rotator/outcome.h"

namespace kestrava::hardware {
class Motor;
class ADS1115;
}  // namespace kestrava::hardware

namespace kestrava::rotator {

// What keeps the rotator from moving on its own, for the operator: each
// empty when it does not apply.
struct Hindrance {
  std::string calibration;  // why the calibration may not steer a motion
  std::string guard;        // the line of the latched guard
  std::string ended;        // why the last move or run ended without being asked
};

struct AngleStatus {
  double angle = 0;   // degrees; may be non-finite with a broken calibration
  double target = 0;  // degrees
  double volts = 0;
  Outcome failure;  // Failed with the reading's error text
  Hindrance hindrance;
  std::string coasting;  // the coasting learned (hardware::CoastingText); empty: none yet
};

struct Bearing {
  double dist = 0;     // kilometres
  double bearing = 0;  // degrees, the new target
  Outcome failure;     // BadInput for a locator we cannot place
};

enum class Turn { Left, Right, None };
enum class CalibrationEnd { Min, Max, Unknown };
enum class PowerAction { Shutdown, Reboot, Unknown };

// The lowest duty a gear motor turns the mast at, unless configured.
inline constexpr int kDefaultMinDuty = 30;

struct Calibrated {
  double volts = 0;
  Outcome failure;
  // The points between the ends after the operation.
  std::vector<hardware::CalibrationPoint> points;
};

// How a manual motion was asked for. All three turn at full speed until
// STOP, another command or an end limit ends them; they differ as follows.
enum class ManualKind {
  Page,      // the page's button: at an end limit the soft stop, then success
  DeadMan,   // as Page, but a dead-man motion: it ends unless asked again within 1 s
  Protocol,  // the network protocol: refused at an end limit (BadInput "Endanschlag")
};

// What the motor does.
enum class Phase {
  Idle,         // no run: all three lines low
  Driving,      // a run under way, the PWM cycling (ramping up or at speed)
  RampingDown,  // a soft stop's ramp
  Handshake,    // a soft stop waits (at most 1 s) for the PWM to take its stop request
};

// What the loop pursues.
enum class Goal {
  None,
  Target,    // the azimuth `target`: angles 360° apart count as arrived
  Absolute,  // the absolute angle `target` within −90…450
  Manual,    // a manual motion
};

// The loop's state as it last published it.
struct Snapshot {
  std::uint64_t seq = 0;  // grows with every publication
  // The last conversion: whether it worked, its angle and voltage, when it
  // ended and its number (from 1).
  bool reading_ok = false;
  double angle = 0;
  double volts = 0;
  EventLoop::Clock::time_point read_at{};
  std::uint64_t conversions = 0;
  double target = 0;
  bool stopped = true;  // STOP came after the latest target (or no target came yet)
  Goal goal = Goal::None;
  // An absolute goal follows a tracker's positions; otherwise it is the park
  // command's.
  bool tracking = false;
  bool move = false;  // a move to the target is under way (started and not yet ended)
  Phase phase = Phase::Idle;
  hardware::Direction direction = hardware::Direction::Stop;  // of the run, Stop when Idle
  int duty = 0;
  // Why the last move or run ended without being asked (a guard, a failed
  // reading, the end limit); empty once a new command came.
  std::string fault;
  bool calibrated = false;  // a valid calibration steers the motions
  // A guard that latched (a stalled rotor, one turning the wrong way): its
  // line and the direction the run drove (Stop: none). A stall refuses
  // automatic motion in that direction, a wrong way in both.
  std::string latch;
  hardware::Direction latch_direction = hardware::Direction::Stop;
};

template <typename T>
using Done = std::function<void(T)>;

// A tracker's position: the azimuth, the elevation it sent (0 when none)
// and the client it came from ("address:port"; empty for one unnamed client).
struct TrackedPosition {
  double azimuth = 0;
  double elevation = 0;
  std::string peer;
};

struct MastSettings;  // mast_settings.h

class Rotator {
 public:
  // The loop, the motor and the sensor must outlive the rotator. The
  // version text is "<version> vom <build date>". A track's band is
  // `track_band` degrees either side of the mast (tracking.h).
  Rotator(EventLoop& loop, hardware::Motor& motor, hardware::ADS1115& ads, std::string version,
          double track_band = 3);
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;
  ~Rotator();  // Close

  // Takes the first reading as the target (0 when it fails) and logs when
  // the calibration may not steer motions; `done` then. Once, before the
  // first operation.
  void Start(std::function<void()> done);

  // A fresh reading (shared with one in flight), the target and what holds
  // the rotator back. Every reading of the loop, whoever asked for it, notes
  // a self-motion: more than 2° since the loop's last reading with no run of
  // the motor in between.
  void Status(Done<AngleStatus> done);
  // The same from a reading at most `max_age` old, whoever took it.
  void RecentStatus(std::chrono::steady_clock::duration max_age, Done<AngleStatus> done);
  // A new azimuth within the end limits: decided on a fresh reading (shared
  // with one in flight), then pursued at once, or once a soft stop under
  // way has ended. Anything not finite or beyond the limits is BadInput
  // "Ungültiger Winkel". Refused, and nothing changes: during a manual
  // motion (the manual motion wins: "Handbetrieb aktiv – Ziel nicht
  // übernommen"), without a valid calibration (kNoCalibration), in the
  // direction of a latched guard (with the guard's line), and when a STOP
  // came after it before its reading ended ("Gestoppt"). A failed reading
  // is Failed with the reading's error.
  void SetTarget(double degrees, Done<Outcome> done);
  // The same for an absolute angle: arrival on the raw difference, so 400
  // and 40 are different places (the overlap of the network protocol).
  void SetAbsoluteTarget(double degrees, Done<Outcome> done);
  // A position from a tracker (the network protocol's P): a bearing from 0
  // to 360 is placed among its equivalents, and positions that come
  // regularly are followed within a band instead of chased (tracking.h).
  // Anything not finite or beyond the end limits is BadInput "Ungültiger
  // Winkel" and changes nothing; refused as SetTarget is, and a refused
  // position ends nothing else (the track goes on with the next one). A
  // page's target, STOP, park (an absolute target) and a manual motion end
  // a track.
  void Track(double azimuth, Done<Outcome> done) { Track(TrackedPosition{azimuth}, std::move(done)); }
  // The same with the elevation the tracker sent (0…90, 0 for none), from
  // which the core predicts where the pass goes, and the client it came
  // from: a track belongs to its client, and a position from another one
  // ends it.
  void Track(TrackedPosition position, Done<Outcome> done);
  // The great-circle bearing from one Maidenhead locator to another becomes
  // the target, as SetTarget does.
  void PointAt(std::string from, std::string to, Done<Bearing> done);
  // STOP: ends any move or manual motion, starts the soft stop at once, and
  // makes the present angle the target when it reads as one and no target
  // came meanwhile. `done` after that reading. Every motion command that
  // came before it and still waits for its reading is answered Refused
  // "Gestoppt" and starts nothing.
  void Stop(Done<Outcome> done);
  // A manual motion (see ManualKind). The angle is read first, even for
  // Turn::None, which moves nothing. A move to a target under way ends as
  // STOP would end it (the angle does not become the target); a reversal
  // turns after its soft stop. Without a valid calibration only the
  // dead-man motion is taken (the others are Refused, kNoCalibration): it
  // is how the ends are reached to calibrate. A manual motion that starts
  // clears a latched guard. Of two manual commands the one that came later
  // wins; one overtaken by a STOP is Refused "Gestoppt".
  void Manual(Turn turn, ManualKind kind, Done<Outcome> done);
  // The same at a duty of 30, 50, 70 or 100 (the network protocol's speed);
  // the page's motions run at 100.
  void Manual(Turn turn, ManualKind kind, int duty, Done<Outcome> done);
  // The present voltage becomes the calibration's end point and is saved.
  // It is live at once, and clears a latched guard.
  void Calibrate(CalibrationEnd end, Done<Calibrated> done);
  // "The mast is now at `degrees`": the present voltage becomes a point of
  // the calibration at the turn of `degrees` nearest the present angle (a
  // compass bearing of 60° on a mast in its overlap at 415° is 420°), and
  // is saved. Refused (BadInput) with the reason when it does not fit the
  // points there are; live at once.
  void CalibratePoint(double degrees, Done<Calibrated> done);
  // Removes the point at `degrees` (BadInput when there is none) and saves.
  void RemoveCalibrationPoint(double degrees, Done<Calibrated> done);
  // The points there are.
  void CalibrationPoints(Done<Calibrated> done);
  // The lowest duty the motor turns the mast at (1…100): the floor of the
  // move's steps and of manual motions, from the next step on. A change is
  // logged with the old and new value.
  void SetMinDuty(int duty);
  // Whether a run at the floor that does not turn the mast within 1 s
  // raises the floor by 10 (start_duty.h); off by default.
  void LearnMinDuty(bool on);
  // The pause with all lines low before the motor drives against the
  // direction of the run that ended last (0…10 s; 0, the default: none).
  // Logged with the old and new value when it changes.
  void SetReverseDelay(std::chrono::milliseconds delay);
  // With a brake on the motor: how long it is released before the bridge
  // drives (default 300 ms) and applied after the mast stands (default
  // 2000 ms), 0…10 s each; changes logged with the old and new values.
  void SetBrakeTimes(std::chrono::milliseconds release, std::chrono::milliseconds engage);
  // The mast's settings given in `s` (mast_settings.h) from now on: the
  // park angle for the next park, the band for the track's next position,
  // the floor for the next step, the pause for the next reversal, the
  // brake's times for its next release and engagement. Each change is
  // logged with the old and new value.
  void Configure(const MastSettings& s);
  // A move to the park angle of the moment, as SetAbsoluteTarget.
  void Park(Done<Outcome> done);
  double ParkAngle() const { return park_.load(); }
  // Starts from the coasting `learned` before (read from `filename`) and
  // keeps each new estimate there, written by the loop's worker.
  void KeepCoasting(std::string filename, hardware::Coasting learned);
  // Shuts the board down or reboots it 2 s later.
  void Power(PowerAction action, Done<Outcome> done);

  // What the loop last published; never waits for the loop.
  Snapshot Published() const;
  const std::string& Version() const { return version_; }

  // For the end of the process, from a thread other than the loop's: STOP's
  // soft stop without its line, waited for at most `limit`. True when the
  // motor stands.
  bool StopForExit(std::chrono::steady_clock::duration limit);
  // The same before the process is suspended (Ctrl-Z); from then on motion
  // commands are refused until Resume, so nothing starts the motor again
  // before the process stops.
  bool StopForSuspend(std::chrono::steady_clock::duration limit);
  void Resume();
  // Ends every timer and drops every command not yet taken; the motor is
  // left as it is (its own Close ends a run). From the loop's thread, or
  // from another while the loop still runs. Afterwards no command is taken.
  void Close();

  class Control;  // the control loop (control.h)

 private:
  void SetTargetAs(double degrees, bool absolute, Done<Outcome> done);
  bool StopAndWait(bool suspend, std::chrono::steady_clock::duration limit);

  EventLoop& loop_;
  const std::string version_;
  std::atomic<bool> closed_{false};
  std::atomic<double> park_{0};
  mutable std::mutex published_mu_;
  Snapshot published_;
  std::unique_ptr<Control> control_;  // lives on the loop
};

}  // namespace kestrava::rotator
