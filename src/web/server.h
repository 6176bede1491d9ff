// The service's record and its endpoints. One Server per process; it lives
// until the process ends, and every request task and move task works on it
// through a reference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  void StartMoveTask();
  void StartMotorRun(const char* direction);
  // Publishes a successful reading to the motor's end-limit test and tells
  // the limit watch a fresh reading came. Readings of the status endpoint,
  // the manual endpoint, the move task and the watch all publish, so the
  // end limits work even while no browser polls.
  void PublishAngle(double degrees);
  void KickLimitWatch();
  void LimitWatchLoop();

  hardware::Motor& motor;
  hardware::ADS1115& ads;
  std::mutex mu;  // guards target, dist, current_alt, curr_voltage
  double target = 0;
  double dist = 0;
  double current_alt = 0;
  double curr_voltage = 0;
  std::string version;  // set before serving, read without the lock

  // The limit watch keeps the motor's end-limit angle fresh while the motor
  // runs and nobody else reads the sensor: a reading every 200 ms at most.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_kicked_ = false;
  std::atomic<std::chrono::steady_clock::rep> last_reading_{0};
};

Server* NewServer(hardware::Motor& motor, hardware::ADS1115& ads);

}  // namespace kestrava::web
