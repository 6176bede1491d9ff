// The service's record and its endpoints. One Server per process; it lives
// until the process ends, and every request task and move task works on it
// through a reference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "web/http.h"

namespace kestrava::hardware {
class Motor;
class ADS1115;
}  // namespace kestrava::hardware

namespace kestrava::web {

class Server {
 public:
  Server(hardware::Motor& motor, hardware::ADS1115& ads);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the routes, takes the first reading, and serves HTTPS on addr
  // until serving fails; returns that error, never success.
  Error StartSecure(const std::string& addr, const std::string& version,
                    const std::string& builddate, const std::string& certFile,
                    const std::string& keyFile);

  // Installs the route table in `router` (the process-wide one for the
  // service). Once per router.
  void setupHandlers(Router& router);

  void handleAngle(ReplyWriter& w, const Request& r);
  void handleSetTarget(ReplyWriter& w, const Request& r);
  void handleRotate(ReplyWriter& w, const Request& r);
  void handleVersion(ReplyWriter& w, const Request& r);
  void handleLocator(ReplyWriter& w, const Request& r);
  void handleManual(ReplyWriter& w, const Request& r);
  void handleCalibrate(ReplyWriter& w, const Request& r);
  void handleShutdown(ReplyWriter& w, const Request& r);

  // The closed-loop move to `target`; runs on a task of its own.
  void moveToTarget();

  // Starts the limit watch (see below) on a task of its own; StartSecure
  // does it before serving. Once per Server.
  void StartLimitWatch();

  // Snapshot of the guarded fields, for tests.
  struct Fields {
    double target, dist, current_alt, curr_voltage;
  };
  Fields Snapshot();

 private:
  // One conversion as the service shares it: every reader that arrives while
  // a conversion is in flight waits for that one and takes its result, so
  // polling clients cost one conversion per 10 ms however many there are.
  struct Reading {
    double degrees = 0;
    double volts = 0;
    Error err;
    std::uint64_t seq = 0;  // numbers the conversions, 1 for the first
  };
  Reading ReadSensor();

  // Stores a target from /settarget or /locator; false when a STOP's soft
  // stop is under way, which then starts the move itself once it has ended.
  bool StoreTarget(double value);
  void StartMoveTask();
  void StartMotorRun(const char* direction, bool hold);
  // The same dead-man request again in time: extends its deadline.
  bool ContinueHold(const std::string& dir);
  // Ends the motion under way: any move task stops at its next control step,
  // and a soft stop starts at once on a task of its own. A target stored
  // while that soft stop runs is pursued once it has ended.
  void StopMotion();
  // Waits until the soft stop of the latest StopMotion has ended.
  void AwaitStopMotion();
  // Claims the log line of a guard (bad angle, stalled rotor) for the run
  // under way, so that it is written once per run; false when already taken.
  bool ClaimGuardLine();
  // A guard stops the run: its line, then as STOP does.
  void GuardStop(const char* line);
  // Publishes a successful reading to the motor's end-limit test and tells
  // the limit watch a fresh reading came. Readings of the status endpoint,
  // the manual endpoint, the move task and the watch all publish, so the
  // end limits work even while no browser polls.
  void PublishAngle(double degrees);
  void KickLimitWatch();
  void LimitWatchLoop();
  void HoldWatchLoop();

  hardware::Motor& motor;
  hardware::ADS1115& ads;
  std::mutex mu;  // guards the fields below up to `version`; held only briefly
  double target = 0;
  double dist = 0;
  double current_alt = 0;
  double curr_voltage = 0;
  std::uint64_t status_seq_ = 0;  // the last conversion the self-motion test saw
  std::uint64_t stop_gen_ = 0;    // counts STOPs and guard stops; a move task ends on a change
  std::uint64_t target_seq_ = 0;  // counts targets stored by /settarget and /locator
  std::uint64_t stop_done_ = 0;   // the newest stop whose soft stop has ended
  std::condition_variable stop_cv_;
  bool stopping_ = false;          // the soft stop of the latest STOP is under way
  bool pending_target_ = false;    // a target came during it
  std::uint32_t guarded_run_ = 0;  // the motor run whose guard line is written
  std::string version;             // set before serving, read without the lock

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

  // The dead-man form of /manual: the motion it started stops unless the
  // same request comes again before `hold_deadline_`. Guarded by mu.
  std::condition_variable hold_cv_;
  std::once_flag hold_watch_started_;
  std::string hold_dir_;  // empty: no dead-man motion
  std::uint32_t hold_run_ = 0;
  std::uint64_t hold_token_ = 0;
  std::chrono::steady_clock::time_point hold_deadline_;
};

Server* NewServer(hardware::Motor& motor, hardware::ADS1115& ads);

}  // namespace kestrava::web
