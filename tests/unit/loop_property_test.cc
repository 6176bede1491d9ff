// Random sequences of commands from several clients at random times, on the
// loop's simulated clock over the simulated rig, at each of the rig's
// speeds. The seeds are fixed, so every run checks the same sequences. For
// every sequence:
//   - no run starts after a STOP unless a motion command came after it and
//     was answered with success;
//   - the mast never passes an end limit (450.5°, −90.5°);
//   - every reply of success is followed by its action: a manual motion is
//     under way, a target is the one pursued, a STOP has nothing driving;
//   - a command is answered "Gestoppt" only when a STOP came after it;
//   - at the end, after a last STOP, the motor stands with all lines low.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using rotator::Fault;
using rotator::Goal;
using rotator::ManualKind;
using rotator::Outcome;
using rotator::Phase;
using rotator::Turn;

enum class Kind { Manual, Target, Absolute, Track, Stop, Status };

struct Sent {
  Kind kind = Kind::Status;
  Turn turn = Turn::None;
  ManualKind manual = ManualKind::Page;
  double value = 0;
  std::size_t events_before = 0;  // pin changes before it was sent
  std::optional<Outcome> reply;
  std::string broken;  // what its reply promised and the loop did not do
};

std::string Describe(const Sent& s) {
  switch (s.kind) {
    case Kind::Manual:
      return fmt::format("manual {} ({})", s.turn == Turn::Left ? "left" : "right",
                         s.manual == ManualKind::DeadMan   ? "hold"
                         : s.manual == ManualKind::Page ? "page"
                                                        : "protocol");
    case Kind::Target:
      return fmt::format("target {:.1f}", s.value);
    case Kind::Absolute:
      return fmt::format("absolute {:.1f}", s.value);
    case Kind::Track:
      return fmt::format("track {:.1f}", s.value);
    case Kind::Stop:
      return "STOP";
    case Kind::Status:
      return "status";
  }
  return "";
}

bool Moves(Kind k) {
  return k == Kind::Manual || k == Kind::Target || k == Kind::Absolute || k == Kind::Track;
}

class LoopProperty : public ::testing::TestWithParam<double> {};

// One sequence; failures name the seed and the commands.
void RunSequence(std::uint32_t seed, double speed) {
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); };
  auto pick = [&](int n) { return std::uniform_int_distribution<>(0, n - 1)(rng); };

  SimCore c({.angle = uniform(-85, 445), .speed = speed});
  // Sent is referred to by the replies: a deque keeps its elements in place.
  std::deque<Sent> sent;

  auto send = [&] {
    Sent& s = sent.emplace_back();
    s.events_before = c.rig().PinEvents().size();
    const int r = pick(20);
    const std::size_t i = sent.size() - 1;
    auto check_after = [&c, &sent, i](Outcome o) {
      Sent& me = sent[i];
      me.reply = o;
      if (o) return;
      const rotator::Snapshot snap = c.snap();
      switch (me.kind) {
        case Kind::Manual:
          // The page's button at an end replies once the motor stands.
          if (snap.goal != Goal::Manual &&
              !(me.manual == ManualKind::Page &&
                (me.turn == Turn::Right ? snap.angle >= 450 : snap.angle <= -90))) {
            me.broken = fmt::format(
                "manual motion answered success but not under way (goal {}, phase {}, angle {})",
                static_cast<int>(snap.goal), static_cast<int>(snap.phase), snap.angle);
          }
          break;
        case Kind::Target:
        case Kind::Absolute:
          if ((snap.goal != Goal::Target && snap.goal != Goal::Absolute) ||
              snap.target != me.value) {
            me.broken = "target answered success but not pursued";
          }
          break;
        case Kind::Track:
          if (snap.goal == Goal::Manual) me.broken = "position answered success during manual";
          break;
        case Kind::Stop:
          if (snap.goal != Goal::None || snap.phase == Phase::Driving) {
            me.broken = "STOP answered with the motor still driving";
          }
          break;
        case Kind::Status:
          break;
      }
    };
    if (r < 6) {
      s.kind = Kind::Manual;
      s.turn = pick(2) ? Turn::Left : Turn::Right;
      s.manual = std::array{ManualKind::Page, ManualKind::DeadMan, ManualKind::Protocol}[pick(3)];
      c.core().Manual(s.turn, s.manual, 100, check_after);
    } else if (r < 9) {
      s.kind = Kind::Target;
      s.value = uniform(-90, 450);
      c.core().SetTarget(s.value, check_after);
    } else if (r < 11) {
      s.kind = Kind::Absolute;
      s.value = uniform(-90, 450);
      c.core().SetAbsoluteTarget(s.value, check_after);
    } else if (r < 14) {
      s.kind = Kind::Track;
      s.value = uniform(0, 360);
      c.core().Track(s.value, check_after);
    } else if (r < 18) {
      s.kind = Kind::Stop;
      c.core().Stop(check_after);
    } else {
      s.kind = Kind::Status;
      c.core().Status([&sent, i](rotator::AngleStatus) { sent[i].reply = Outcome{}; });
    }
  };

  for (int step = 0; step < 10; ++step) {
    // Commands close together race; the others let the motion go on.
    c.Run(pick(3) == 0 ? std::chrono::milliseconds(pick(12))
                       : std::chrono::milliseconds(50 + pick(1500)));
    const int burst = 1 + pick(3);
    for (int b = 0; b < burst; ++b) {
      send();
      if (pick(2)) c.Run(std::chrono::milliseconds(pick(12)));
    }
  }
  c.Run(100ms);
  sent.emplace_back().kind = Kind::Stop;
  sent.back().events_before = c.rig().PinEvents().size();
  c.core().Stop([&sent, i = sent.size() - 1](Outcome o) { sent[i].reply = o; });
  ASSERT_TRUE(c.Settle(60s));

  std::string story;
  for (const Sent& s : sent) {
    story += fmt::format("\n  {} after {} pin changes: {}", Describe(s), s.events_before,
                         !s.reply ? "no reply" : *s.reply ? s.reply->text : "ok");
  }
  SCOPED_TRACE(fmt::format("seed {} at {}°/s:{}", seed, speed, story));

  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    ASSERT_TRUE(s.reply.has_value()) << Describe(s);
    EXPECT_EQ(s.broken, "") << Describe(s);
    if (*s.reply && s.reply->text == "Gestoppt") {
      bool stop_after = false;
      for (std::size_t j = i + 1; j < sent.size(); ++j) stop_after |= sent[j].kind == Kind::Stop;
      EXPECT_TRUE(stop_after) << Describe(s) << " answered Gestoppt without a later STOP";
    }
  }

  const auto events = c.rig().PinEvents();
  double lowest = c.rig().Angle(), highest = lowest;
  for (std::size_t e = 0; e < events.size(); ++e) {
    lowest = std::min(lowest, events[e].angle);
    highest = std::max(highest, events[e].angle);
    const bool run_start =
        events[e].level && (events[e].pin == wiring::kIn1 || events[e].pin == wiring::kIn2);
    if (!run_start) continue;
    // The latest STOP sent before this run began, and whether a motion
    // command taken with success came after it.
    std::optional<std::size_t> stop;
    for (std::size_t i = 0; i < sent.size() && sent[i].events_before <= e; ++i) {
      if (sent[i].kind == Kind::Stop) stop = i;
    }
    if (!stop) continue;
    bool commanded = false;
    for (std::size_t i = *stop + 1; i < sent.size() && sent[i].events_before <= e; ++i) {
      commanded |= Moves(sent[i].kind) && sent[i].reply && !*sent[i].reply;
    }
    EXPECT_TRUE(commanded) << "a run began at pin change " << e << " after "
                           << Describe(sent[*stop]) << " with no motion command since";
  }
  EXPECT_LE(highest, 450.5);
  EXPECT_GE(lowest, -90.5);
  EXPECT_TRUE(c.PinsLow());
}

TEST_P(LoopProperty, RandomCommandsKeepTheSafetyRules) {
  // 300 fixed seeds per speed; a failure names its seed, which reruns alone
  // by setting kOnly.
  constexpr std::uint32_t kOnly = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    if (kOnly != 0 && seed != kOnly) continue;
    RunSequence(seed * 7919 + static_cast<std::uint32_t>(GetParam()), GetParam());
    if (HasFailure()) return;  // one story is enough to read
  }
}

INSTANTIATE_TEST_SUITE_P(RigSpeeds, LoopProperty, ::testing::Values(6.0, 12.0, 18.0, 24.0, 30.0),
                         [](const auto& info) {
                           return fmt::format("at{}DegreesPerSecond", static_cast<int>(info.param));
                         });

}  // namespace
}  // namespace kestrava::testing
