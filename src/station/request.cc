/*
 * Carries out one station program's request on the rotator and collects the answer in a Result.
 * Perform hands each operation to AwaitDone as a call that takes a completion callback, and
 * resumes with what the callback was given. For a move it first reads the mast, so that Placed can
 * choose among the equivalent positions.
 */
#include "station/request.h"

#include <chrono>

#include "rotator/rules.h"
#include "rotator/tracking.h"
#include "service/await_done.h"

namespace kestrava::station {
namespace {

using namespace std::chrono_literals;

// Loggers poll the position a few times a second; a reading this fresh,
// whoever took it, answers them all.
constexpr auto kFreshReading = 100ms;

rotator::Outcome Failed(std::string text) {
  return {rotator::Fault::Failed, std::move(text)};
}

}  // namespace

std::optional<double> Azimuth(double value) {
  // NaN would slip through both range comparisons, hence the finite test. Negative bearings wrap,
  // so -90 becomes 270, while values above 360 stay as given.
  if (!std::isfinite(value) || value < -180 || value > rotator::kRightLimit) return std::nullopt;
  return value < 0 ? value + 360 : value;
}

std::optional<int> ShownAngle(double angle) {
  if (!std::isfinite(angle)) return std::nullopt;
  long whole = std::lround(angle);
  // Wrapping follows rounding: -0.4 shows as 0, not 360, and -1 as 359. Likewise 450.4 still shows
  // as 450, but 450.5 rounds to 451 and gives nothing.
  if (whole < 0) whole = ((whole % 360) + 360) % 360;
  if (whole > 450) return std::nullopt;
  return static_cast<int>(whole);
}

double Placed(double azimuth, bool either_way, double mast) {
  const double here = rotator::tracking::NearestEquivalent(azimuth, mast);
  // A bearing above 360 is never swapped for its opposite, and without a known mast angle there is
  // no distance to compare.
  if (!either_way || azimuth > 360 || !std::isfinite(mast)) return here;
  const double back = rotator::tracking::NearestEquivalent(std::fmod(azimuth + 180, 360), mast);
  // With the mast at 200 and azimuth 10, the opposite bearing 190 is only 10 away and wins. A tie
  // keeps the bearing asked for.
  return std::fabs(back - mast) < std::fabs(here - mast) ? back : here;
}

// The request is taken by value because the coroutine outlasts the call that starts it; the
// rotator is a reference and must live until it finishes.
boost::asio::awaitable<Result> Perform(rotator::Rotator& rotator, Request request) {
  using service::AwaitDone;
  auto status = [&rotator](auto done) { rotator.RecentStatus(kFreshReading, std::move(done)); };
  Result result;
  switch (request.op) {
    case Request::Op::kGoTo: {
      // A lone position: the equivalent nearest the mast as it stands.
      double mast = NAN;
      if (request.azimuth <= 360) {
        const rotator::AngleStatus s = co_await AwaitDone<rotator::AngleStatus>(status);
        // A failed reading leaves the mast as NaN, and the move still goes ahead.
        if (!s.failure) mast = s.angle;
      }
      const double target = Placed(request.azimuth, request.either_way, mast);
      result.outcome = co_await AwaitDone<rotator::Outcome>(
          [&rotator, target](auto done) { rotator.SetAbsoluteTarget(target, std::move(done)); });
      break;
    }
    case Request::Op::kPosition: {
      const rotator::AngleStatus s = co_await AwaitDone<rotator::AngleStatus>(status);
      if (s.failure) {
        result.outcome = s.failure;
      } else if (!std::isfinite(s.angle)) {
        result.outcome = Failed(rotator::kBadAngleLine);
      } else {
        result.angle = s.angle;
      }
      break;
    }
    case Request::Op::kStop:
      // STOP is taken whatever its reading gave, as the page's button.
      co_await AwaitDone<rotator::Outcome>(
          [&rotator](auto done) { rotator.Stop(std::move(done)); });
      break;
    case Request::Op::kManual:
      result.outcome = co_await AwaitDone<rotator::Outcome>(
          [&rotator, turn = request.turn, duty = request.duty](auto done) {
            rotator.Manual(turn, rotator::ManualKind::Protocol, duty, std::move(done));
          });
      break;
    case Request::Op::kPark:
      result.outcome = co_await AwaitDone<rotator::Outcome>(
          [&rotator](auto done) { rotator.Park(std::move(done)); });
      break;
    case Request::Op::kCalibrate: {
      const rotator::Calibrated c = co_await AwaitDone<rotator::Calibrated>(
          [&rotator, end = request.end](auto done) { rotator.Calibrate(end, std::move(done)); });
      result.outcome = c.failure;
      break;
    }
  }
  co_return result;
}

}  // namespace kestrava::station
