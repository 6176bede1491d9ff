// What the loop records for the operator besides the reading: why the last
// move or run ended unasked, a latched guard, and whether the calibration
// may steer motions (as last logged).
#pragma once

#include <optional>
#include <string>

#include "hardware/direction.h"
#include "rotator/rotator.h"

namespace kestrava::hardware {
class Calibration;
}

namespace kestrava::rotator {

using hardware::Direction;

// A guard that latched: automatic motion is refused in the direction of the
// run it stopped (a stall), or both ways (a wrong way), until the operator
// acts (STOP, a manual motion, a new calibration).
class Latch {
 public:
  void Set(Direction dir, const std::string& line, bool both);
  void Clear();
  bool On() const { return dir_ != Direction::Stop; }
  // Whether the latch refuses driving towards `dir`.
  bool Refuses(Direction dir) const { return On() && (both_ || dir == dir_); }
  bool Both() const { return both_; }
  Direction direction() const { return dir_; }
  const std::string& line() const { return line_; }

 private:
  Direction dir_ = Direction::Stop;
  bool both_ = false;
  std::string line_;
};

class Record {
 public:
  // Why the last move or run ended without being asked; empty once a new
  // command came.
  const std::string& fault() const { return fault_; }
  void Fault(const std::string& line) { fault_ = line; }
  void ClearFault() { fault_.clear(); }
  // The operator acts (STOP, a manual motion, a calibration): the last end
  // is forgotten and a latched guard lets go.
  void OperatorActs() {
    fault_.clear();
    latch.Clear();
  }

  // Logs a change of the calibration's validity.
  void NoteCalibration(const hardware::Calibration& cal);
  // The operator's view of what holds the rotator back.
  Hindrance Hindrances(const hardware::Calibration& cal) const;

  Latch latch;

 private:
  std::string fault_;
  std::optional<bool> calibrated_;  // as last logged
};

}  // namespace kestrava::rotator
