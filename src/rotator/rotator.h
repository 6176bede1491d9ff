// The rotator core: the service's record (target, last readings) behind one
// lock, and the operations every front end calls on it — read the angle, set
// a target, stop, move by hand, calibrate an end point, power the board off.
// They return values or errors and write their own log lines, so the HTTP
// endpoints and any other front end act alike. The core also runs the move
// to a target, the limit watch and the dead-man watch on tasks of its own;
// it owns them and joins them when it closes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/direction.h"
#include "platform/error.h"
#include "platform/task_group.h"

namespace kestrava::hardware {
class Motor;
class ADS1115;
}  // namespace kestrava::hardware

namespace kestrava::rotator {

// Why an operation did not happen: the caller's values are unusable, or the
// rotator could not do it (a failed reading, a file that cannot be written).
enum class Fault { None, BadInput, Failed };

struct Outcome {
  Fault fault = Fault::None;
  std::string text;  // what a client is told; empty when done
  explicit operator bool() const { return fault != Fault::None; }
};

struct AngleStatus {
  double angle = 0;   // degrees; may be non-finite with a broken calibration
  double target = 0;  // degrees
  double volts = 0;
  Outcome failure;  // Failed with the reading's error text
};

struct Bearing {
  double dist = 0;     // kilometres
  double bearing = 0;  // degrees, the new target
  Outcome failure;     // BadInput for a locator we cannot place
};

enum class Turn { Left, Right, None };
enum class CalibrationEnd { Min, Max, Unknown };
enum class PowerAction { Shutdown, Reboot, Unknown };

struct Calibrated {
  double volts = 0;
  Outcome failure;
};

class Rotator {
 public:
  Rotator(hardware::Motor& motor, hardware::ADS1115& ads);
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;
  ~Rotator();  // Close

  // The text Version() gives: "<version> vom <build date>". Before Start.
  void SetVersion(const std::string& version, const std::string& builddate);
  // Takes the first reading as the target (0 when it fails) and starts the
  // limit watch. Once, before the first operation.
  void Start();

  // The present reading and target; notes a self-motion of more than 2°
  // since the last status while the motor stands (once per conversion).
  AngleStatus Status();
  // A new target within the end limits, pursued at once unless the motor is
  // running (the running move takes it up) or a STOP's soft stop is under way
  // (the move starts once it has ended). Anything not finite or beyond the
  // limits is BadInput "Ungültiger Winkel" and changes nothing.
  Outcome SetTarget(double degrees);
  // The great-circle bearing from one Maidenhead locator to another becomes
  // the target, as SetTarget does.
  Bearing PointAt(std::string_view from, std::string_view to);
  // STOP: ends any move, starts a soft stop at once, and makes the present
  // angle the target when it reads as one.
  void Stop();
  // A manual motion, stopped at the end limits. With `hold` it is a dead-man
  // motion that ends unless the same request comes again within 1 s. The
  // angle is read first even for Turn::None, which moves nothing.
  Outcome Manual(Turn turn, bool hold);
  // The present voltage becomes the calibration's end point and is saved.
  Calibrated Calibrate(CalibrationEnd end);
  // Shuts the board down or reboots it 2 s later, on a task of its own.
  Outcome Power(PowerAction action);

  // Status from a reading at most `max_age` old, whoever took it; a new
  // reading when there is none that fresh.
  AngleStatus RecentStatus(std::chrono::steady_clock::duration max_age);
  // The stored target, and whether a move pursues it (a move task under way
  // and not stopped, or one to start after a STOP's soft stop).
  struct Pursuit {
    double target = 0;
    bool pursuing = false;
  };
  Pursuit CurrentPursuit();
  // A plain manual motion as Manual starts it, except that during a STOP's
  // soft stop it starts once the stop has ended (a later target or motion
  // takes its place).
  Outcome Move(Turn turn);

  // Ends the watches and any move task and waits for every task of the
  // rotator: a soft stop under way finishes, a manual run not yet begun and
  // a power command still in its delay never happen. The motor is left as
  // it is; its own Close ends a motion. Once the front ends no longer call;
  // afterwards no operation starts a task.
  void Close();

  const std::string& Version() const { return version_; }
  bool IsMoving() const;
  bool MovingRight() const;  // the motor's direction while IsMoving

 private:
  // One conversion as the service shares it: every reader that arrives while
  // a conversion is in flight waits for that one and takes its result, so
  // polling clients cost one conversion per 10 ms however many there are.
  struct Reading {
    double degrees = 0;
    double volts = 0;
    Error err;
    std::uint64_t seq = 0;                     // numbers the conversions, 1 for the first
    std::chrono::steady_clock::time_point at;  // when it ended
  };
  // Life, readings and the operations that store (rotator.cc).
  Reading ReadSensor();
  // What a status reading adds to the record; the status.
  AngleStatus NoteStatus(const Reading& reading);
  // Publishes a successful reading to the motor's end-limit test and tells
  // the limit watch a fresh reading came. Readings of the status endpoint,
  // the manual endpoint, the move task and the watch all publish, so the
  // end limits work even while no browser polls.
  void PublishAngle(double degrees);
  // Stores a target from SetTarget or PointAt; false when a STOP's soft
  // stop is under way, which then starts the move itself once it has ended.
  bool StoreTarget(double value);
  // Shuts down or reboots after the power delay, on a task of its own.
  void StartPowerTask(const char* announce, std::vector<std::string> args, const char* failure);
  // A stop must happen: without a thread to spare it runs on the caller's.
  // After Close nothing runs.
  void SpawnStop(std::function<void()> stop);
  // Waits up to `d` under mu_; true when Close cut the wait short.
  bool SleepUnlessClosing(std::chrono::steady_clock::duration d);

  // The move task, manual runs and STOP (motion.cc).
  // The closed-loop move to `target`; runs on a task of its own.
  void moveToTarget();
  void StartMoveTask();
  void StartMotorRun(hardware::Direction direction, bool hold);
  // Ends the motion under way: any move task stops at its next control step,
  // and a soft stop starts at once on a task of its own. A target stored
  // while that soft stop runs is pursued once it has ended.
  void StopMotion();
  // Waits until the soft stop of the latest StopMotion has ended.
  void AwaitStopMotion();

  // The watches: limit, stall, dead-man (watches.cc).
  void StartLimitWatch();
  void KickLimitWatch();
  void LimitWatchLoop();
  // Claims the log line of a guard (bad angle, stalled rotor) for the run
  // under way, so that it is written once per run; false when already taken.
  bool ClaimGuardLine();
  // A guard stops the run: its line, then as STOP does.
  void GuardStop(const char* line);
  // Starts the dead-man watch on first use; false when it cannot run, and
  // then no dead-man motion may start.
  bool EnsureHoldWatch();
  // The same dead-man request again in time: extends its deadline.
  bool ContinueHold(hardware::Direction dir);
  void HoldWatchLoop();

  hardware::Motor& motor_;
  hardware::ADS1115& ads_;
  std::mutex mu_;  // guards the fields below up to `version_`; held only briefly
  double target = 0;
  double dist = 0;
  double current_alt = 0;
  double curr_voltage = 0;
  std::uint64_t status_seq_ = 0;  // the last conversion the self-motion test saw
  std::uint64_t stop_gen_ = 0;    // counts STOPs and guard stops; a move task ends on a change
  std::uint64_t target_seq_ = 0;  // counts targets stored by SetTarget and PointAt
  std::uint64_t stop_done_ = 0;   // the newest stop whose soft stop has ended
  std::condition_variable stop_cv_;
  bool stopping_ = false;        // the soft stop of the latest STOP is under way
  bool pending_target_ = false;  // a target came during it
  // Or a manual motion (Left, Right; Stop: none); the latest wins.
  hardware::Direction pending_run_ = hardware::Direction::Stop;
  int move_tasks_ = 0;             // move tasks under way
  std::uint32_t guarded_run_ = 0;  // the motor run whose guard line is written
  std::string version_;            // set before Start, read without the lock

  std::mutex read_mu_;  // the shared conversion
  std::condition_variable read_cv_;
  bool read_in_flight_ = false;
  Reading read_last_;

  // The limit watch keeps the motor's end-limit angle fresh while the motor
  // runs and nobody else reads the sensor: a reading every 200 ms at most.
  // It also stops a run whose angle is not finite or that does not turn.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_kicked_ = false;
  std::atomic<std::chrono::steady_clock::rep> last_reading_{0};

  // The dead-man form of Manual: the motion it started stops unless the
  // same request comes again before `hold_deadline_`. Guarded by mu_.
  std::condition_variable hold_cv_;
  std::mutex hold_start_mu_;  // guards hold_watch_started_ alone
  bool hold_watch_started_ = false;
  hardware::Direction hold_dir_ = hardware::Direction::Stop;  // Stop: no dead-man motion
  std::uint32_t hold_run_ = 0;
  std::uint64_t hold_token_ = 0;
  std::chrono::steady_clock::time_point hold_deadline_;

  // Set once by Close. Every task waits on a condition variable that Close
  // notifies, and reads this in its predicate, so none sleeps through it.
  std::atomic<bool> closing_{false};
  std::condition_variable close_cv_;  // with mu_: the move task's pause, the power delay
  // Every task the rotator starts. The tasks use the members above; the
  // destructor joins them before any of those is gone.
  TaskGroup tasks_;
};

// The motor and the sensor must outlive the rotator.
std::unique_ptr<Rotator> NewRotator(hardware::Motor& motor, hardware::ADS1115& ads);

}  // namespace kestrava::rotator
