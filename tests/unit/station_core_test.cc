// What the station protocols' requests do to the rotator core, on the
// simulated rig and clock: where a lone position sends the mast, STOP, a
// manual turn at a duty, park, calibration, and the refusals without a
// valid calibration.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "rotator/mast_settings.h"
#include "station/request.h"
#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

namespace asio = boost::asio;
using station::Request;

// Carries `r` out as a front end does, with the front end's I/O and the
// core's loop taking turns on this thread.
station::Result Perform(SimCore& sim, Request r) {
  asio::io_context ioc;
  std::optional<station::Result> got;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { got = co_await station::Perform(sim.core(), r); },
      asio::detached);
  EXPECT_TRUE(sim.RunUntil([&] {
    ioc.restart();
    ioc.poll();
    return got.has_value();
  }));
  return got.value_or(station::Result{});
}

Request GoTo(double az, bool either_way = false) {
  Request r;
  r.op = Request::Op::kGoTo;
  r.azimuth = az;
  r.either_way = either_way;
  return r;
}

// A lone position goes to the equivalent nearest the mast and is reached
// there; 360…450 are absolute; a bidirectional antenna takes the nearer end.
TEST(StationCore, PositionsGoToTheNearestEquivalent) {
  struct Case {
    double mast, azimuth;
    bool either_way;
    double target;
  };
  const Case cases[] = {
      {350, 10, false, 370}, {10, 350, false, -10}, {100, 10, false, 10},
      {10, 400, false, 400}, {200, 10, true, 190},  {20, 200, true, 20},
  };
  for (const Case& c : cases) {
    SimCoreOptions o;
    o.angle = c.mast;
    SimCore sim(o);
    const station::Result r = Perform(sim, GoTo(c.azimuth, c.either_way));
    EXPECT_FALSE(r.outcome) << r.outcome.text;
    EXPECT_DOUBLE_EQ(sim.snap().target, c.target) << c.azimuth << " from " << c.mast;
    ASSERT_TRUE(sim.Settle());
    Request pos;
    pos.op = Request::Op::kPosition;
    const station::Result at = Perform(sim, pos);
    EXPECT_FALSE(at.outcome);
    EXPECT_NEAR(at.angle, c.target, 2.5) << c.azimuth << " from " << c.mast;
  }
}

// STOP ends a move; a manual turn runs at the duty asked until STOP; park
// goes to the park angle; the calibration points are stored.
TEST(StationCore, StopManualParkAndCalibration) {
  SimCoreOptions o;
  o.angle = 100;
  SimCore sim(o);
  Perform(sim, GoTo(300));  // nearer the mast at 100 as -60
  ASSERT_TRUE(sim.RunUntil([&] { return sim.snap().phase == rotator::Phase::Driving; }));
  Request stop;
  stop.op = Request::Op::kStop;
  EXPECT_FALSE(Perform(sim, stop).outcome);
  ASSERT_TRUE(sim.Settle());
  EXPECT_EQ(sim.Count("🛑 STOP gedrückt → Motor sanft abbremsen"), 1);

  Request turn;
  turn.op = Request::Op::kManual;
  turn.turn = rotator::Turn::Right;
  turn.duty = 30;
  EXPECT_FALSE(Perform(sim, turn).outcome);
  ASSERT_TRUE(sim.RunUntil([&] { return sim.snap().duty == 30; }));
  EXPECT_EQ(sim.snap().goal, rotator::Goal::Manual);
  EXPECT_EQ(sim.snap().direction, hardware::Direction::Right);
  sim.Run(5s);
  EXPECT_EQ(sim.snap().duty, 30);  // no more than asked
  Perform(sim, stop);
  ASSERT_TRUE(sim.Settle());

  rotator::MastSettings settings;
  settings.park = 40;
  sim.core().Configure(settings);
  Request park;
  park.op = Request::Op::kPark;
  EXPECT_FALSE(Perform(sim, park).outcome);
  EXPECT_DOUBLE_EQ(sim.snap().target, 40);
  ASSERT_TRUE(sim.Settle());

  Request cal;
  cal.op = Request::Op::kCalibrate;
  cal.end = rotator::CalibrationEnd::Min;
  EXPECT_FALSE(Perform(sim, cal).outcome);
  EXPECT_NEAR(sim.ads().calibration().MinVoltage(), 1 + 2 * 40.0 / 360, 0.05);
}

// Without a valid calibration a position, park and a manual turn are
// refused and nothing moves; STOP and the position answer.
TEST(StationCore, RefusedWithoutCalibration) {
  SimCoreOptions o;
  o.no_calibration_file = true;
  SimCore sim(o);
  Request park;
  park.op = Request::Op::kPark;
  Request turn;
  turn.op = Request::Op::kManual;
  for (const Request& r : {GoTo(200), park, turn}) {
    const station::Result got = Perform(sim, r);
    EXPECT_EQ(got.outcome.fault, rotator::Fault::Refused);
    EXPECT_EQ(got.outcome.text, rotator::kNoCalibration.text);
  }
  Request stop;
  stop.op = Request::Op::kStop;
  EXPECT_FALSE(Perform(sim, stop).outcome);
  sim.Run(2s);
  EXPECT_EQ(sim.snap().phase, rotator::Phase::Idle);
  EXPECT_TRUE(sim.PinsLow());
}

}  // namespace
}  // namespace kestrava::testing
