// The simulated rig's mechanics on a hand-driven clock: a heavy array that
// spins up and coasts, a motor that does not start below some duty, a
// potentiometer that is not straight, and a brake that holds the mast.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>

#include "sim/rig.h"
#include "support/log_capture.h"
#include "support/sim_rig.h"

namespace kestrava::sim {
namespace {

using namespace std::chrono_literals;

// A rig on a clock the test moves.
struct ClockedRig {
  explicit ClockedRig(RigConfig c) : rig((c.clock = [this] { return now; }, c)), gpio(Bridge(rig)) {}
  void Drive(bool right) {
    gpio->Write(kIn1, !right);
    gpio->Write(kIn2, right);
  }
  void Enable(bool on) { gpio->Write(kEnable, on); }
  // `periods` PWM periods of 8 ms at `duty` percent.
  void Pwm(int duty, int periods) {
    for (int i = 0; i < periods; ++i) {
      if (duty > 0) Enable(true);
      now += std::chrono::microseconds(80 * duty);
      Enable(false);
      now += std::chrono::microseconds(80 * (100 - duty));
    }
  }

  Clock::time_point now{std::chrono::seconds(1000)};
  Rig rig;
  std::unique_ptr<GpioChip> gpio;
};

TEST(SimMechanics, AHeavyArraySpinsUpAndCoastsOnByRateTimesItsTimeConstant) {
  constexpr double kSpeed = 6, kTau = 0.5;
  RigConfig c = Config(100, kSpeed);
  c.inertia = kTau;
  ClockedRig r(c);
  r.Drive(true);
  r.Enable(true);
  // Spinning up: speed × (t − τ(1 − e^(−t/τ))).
  r.now += 500ms;
  EXPECT_NEAR(r.rig.Angle() - 100, kSpeed * (0.5 - kTau * (1 - std::exp(-1.0))), 1e-9);
  r.now += 9500ms;
  const double at_stop = r.rig.Angle();
  r.Enable(false);
  // Coasting: another speed × τ (the rate is the full speed after 20 τ).
  r.now += 1s;
  EXPECT_GT(r.rig.Angle(), at_stop + kSpeed * kTau * 0.8);
  r.now += 20s;
  EXPECT_NEAR(r.rig.Angle() - at_stop, kSpeed * kTau, 1e-6);

  // Under PWM it settles at speed × duty and coasts by that times τ.
  ClockedRig p(c);
  p.Drive(true);
  p.Pwm(50, 1250);  // 10 s at 50 %
  const double a = p.rig.Angle();
  p.Pwm(50, 125);
  EXPECT_NEAR(p.rig.Angle() - a, kSpeed * 0.5 * 1.0, 0.01);
  const double b = p.rig.Angle();
  p.now += 20s;
  EXPECT_NEAR(p.rig.Angle() - b, kSpeed * 0.5 * kTau, 0.05);
}

TEST(SimMechanics, TheMotorTurnsTheMastOnlyFromItsStartingDuty) {
  constexpr double kSpeed = 6;
  struct Case {
    double min_duty;
    int duty;
    double want;  // degrees in 2 s of PWM
  } cases[] = {
      {0, 30, kSpeed * 0.3 * 2},  {45, 30, 0}, {45, 44, 0},
      {45, 45, kSpeed * 0.45 * 2}, {45, 100, kSpeed * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "floor " << c.min_duty << " duty " << c.duty);
    RigConfig config = Config(180, kSpeed);
    config.min_duty = c.min_duty;
    ClockedRig r(config);
    r.Drive(false);
    r.Pwm(c.duty, 250);
    // The first period is taken as full until the line's duty is known:
    // at most one period's worth of travel more.
    EXPECT_NEAR(180 - r.rig.Angle(), c.want, kSpeed * 0.008 + 1e-9);
  }
}

TEST(SimMechanics, APotentiometerCurveGivesItsVoltsBetweenThePoints) {
  // 6° off at mid-range: 180° reads as 186° would on a straight one.
  const std::vector<std::pair<double, double>> curve{{0, 1}, {180, 1 + 186.0 / 180}, {360, 3}};
  struct Case {
    double angle, volts;
    bool reversed = false;
  } cases[] = {
      {0, 1},          {180, 1 + 186.0 / 180}, {90, 1 + 93.0 / 180},
      {360, 3},        {270, (1 + 186.0 / 180 + 3) / 2},
      {-90, 1 - 93.0 / 180},  // beyond the ends along the outer pieces
      {450, 3 + 87.0 / 180},  {180, 3 - 186.0 / 180, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    EXPECT_NEAR(VoltsAt(c.angle, curve, c.reversed), c.volts, 1e-12);
  }
  // No curve: the straight potentiometer.
  EXPECT_EQ(VoltsAt(90, {}, false), VoltsAt(90));
  EXPECT_EQ(VoltsAt(90, {}, true), VoltsAt(90, true));
}

TEST(SimMechanics, TheBrakeHoldsTheMastAndDrivingAgainstItIsAFault) {
  constexpr std::uint8_t kBrake = 5;
  for (bool release_high : {true, false}) {
    SCOPED_TRACE(release_high ? "released high" : "released low");
    testing::LogCapture log;
    RigConfig c = Config(180, 6);
    c.brake_pin = kBrake;
    c.brake_release_high = release_high;
    c.inertia = 0.5;
    ClockedRig r(c);
    ASSERT_FALSE(r.gpio->SetOutput(kBrake));
    r.gpio->Write(kBrake, !release_high);  // applied
    // Against the applied brake: the mast stands, one fault for the run.
    r.Drive(true);
    r.Pwm(100, 125);
    EXPECT_EQ(r.rig.Angle(), 180);
    EXPECT_EQ(r.rig.BrakeFaults(), 1);
    r.Drive(false);
    r.Enable(false);
    r.gpio->Write(kIn1, false);
    // Released: it turns.
    r.gpio->Write(kBrake, release_high);
    r.Drive(true);
    r.Pwm(100, 250);
    const double turning = r.rig.Angle();
    EXPECT_GT(turning, 185);
    // Applied while turning: it stands at once, coasting nothing, and the
    // bridge still driving is a second fault.
    r.gpio->Write(kBrake, !release_high);
    r.Pwm(100, 10);
    r.now += 5s;
    EXPECT_EQ(r.rig.Angle(), turning);
    EXPECT_EQ(r.rig.BrakeFaults(), 2);
    // Bridge low, then the brake released: nothing moves, no new fault.
    r.gpio->Write(kIn1, false);
    r.gpio->Write(kIn2, false);
    r.gpio->Write(kBrake, release_high);
    r.now += 5s;
    EXPECT_EQ(r.rig.Angle(), turning);
    EXPECT_EQ(r.rig.BrakeFaults(), 2);
    int logged = 0;
    for (const auto& line : log.Lines()) logged += line.find("gegen die angezogene Bremse") != std::string::npos;
    EXPECT_EQ(logged, 2);
  }
}

TEST(SimMechanics, ConfigFromEnvironment) {
  struct Case {
    const char* inertia;
    const char* min_duty;
    const char* pot;
    const char* brake;
    double want_inertia, want_min_duty;
    std::size_t want_points;
    std::optional<int> want_brake;
    bool want_high;
    int fallbacks;
  } cases[] = {
      {"0.7", "45", "1/0,2.0333/180,3/360", "5", 0.7, 45, 3, 5, true, 0},
      {"0", "0", "3/0,1/360", "6:low", 0, 0, 2, 6, false, 0},
      {"2", "100", "1/0,3/360", "5:high", 2, 100, 2, 5, true, 0},
      // Malformed: defaults, a line for each.
      {"-1", "101", "1/0", "22", 0, 0, 0, std::nullopt, true, 4},
      {"x", "", "1/0,2/0", "5:up", 0, 0, 0, std::nullopt, true, 4},
      {"nan", "-5", "1:0,3:360", "54", 0, 0, 0, std::nullopt, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inertia << " " << c.min_duty << " " << c.pot << " "
                                      << c.brake);
    ::setenv("KESTRAVA_SIM_INERTIA", c.inertia, 1);
    ::setenv("KESTRAVA_SIM_MIN_DUTY", c.min_duty, 1);
    ::setenv("KESTRAVA_SIM_POT", c.pot, 1);
    ::setenv("KESTRAVA_SIM_BRAKE", c.brake, 1);
    testing::LogCapture log;
    const RigConfig got = ConfigFromEnv();
    EXPECT_EQ(got.inertia, c.want_inertia);
    EXPECT_EQ(got.min_duty, c.want_min_duty);
    EXPECT_EQ(got.pot.size(), c.want_points);
    EXPECT_EQ(got.brake_pin, c.want_brake);
    EXPECT_EQ(got.brake_release_high, c.want_high);
    EXPECT_EQ(static_cast<int>(log.Lines().size()), c.fallbacks);
  }
  for (const char* name :
       {"KESTRAVA_SIM_INERTIA", "KESTRAVA_SIM_MIN_DUTY", "KESTRAVA_SIM_POT", "KESTRAVA_SIM_BRAKE"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace kestrava::sim
