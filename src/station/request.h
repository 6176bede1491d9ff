// What the station programs' front ends (GS-232, the UDP messages of
// PstRotator and N1MM) ask of the rotator core, and how it is carried out.
// The protocols differ only in their bytes: a position to turn to, the
// mast's angle, STOP, a manual turn, park and the two calibration points.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <optional>
#include <string_view>

#include "rotator/rotator.h"

namespace kestrava::station {

struct Request {
  enum class Op {
    kGoTo,       // turn to `azimuth` (a lone position)
    kPosition,   // the mast's angle
    kStop,       // STOP, as the page's button
    kManual,     // turn towards `turn` at `duty` until STOP
    kPark,       // the park angle
    kCalibrate,  // the present voltage becomes the calibration's `end`
  };
  Op op = Op::kPosition;
  // kGoTo: a compass bearing (0…360) goes to the equivalent nearest the
  // mast; 360…450 is the absolute angle of the overlap. With `either_way`
  // (a bidirectional antenna) the bearing opposite does as well, and the
  // nearer of the two is taken.
  double azimuth = 0;
  bool either_way = false;
  rotator::Turn turn = rotator::Turn::Right;                   // kManual
  int duty = 100;                                              // kManual: 30, 50, 70 or 100
  rotator::CalibrationEnd end = rotator::CalibrationEnd::Min;  // kCalibrate
};

struct Result {
  // Why it was not done (BadInput, Failed or Refused), or nothing.
  rotator::Outcome outcome;
  // kPosition: the mast's absolute angle; a failed or non-finite reading
  // comes as a Failed outcome.
  double angle = 0;
};

// A position as a protocol sent it, as the azimuth of a kGoTo: finite and
// within −180…450, a negative bearing counting from north to the left (as
// Hamlib's clients send it); anything else is none.
std::optional<double> Azimuth(double value);

// The angle a protocol reports for the mast's absolute `angle`: its whole
// degrees within 0…450 (an angle left of north as its bearing); none when
// it cannot be shown so.
std::optional<int> ShownAngle(double angle);

// Where a kGoTo sends the mast now at `mast` (NaN: unknown): the absolute
// angle within the end limits.
double Placed(double azimuth, bool either_way, double mast);

// Carries the request out on `core`, awaited on the caller's executor; park
// goes to the core's park angle of the moment.
boost::asio::awaitable<Result> Perform(rotator::Rotator& rotator, Request request);

}  // namespace kestrava::station
