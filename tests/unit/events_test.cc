// The pushed state: when a listener's next event is due, what an event says,
// and the cap on listeners. The rotator core is the real one on simulated
// time; the hub runs on an I/O context of the test's own.
#include "web/events.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/handler.h"
#include "support/sim_core.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EventPacing, AtMostTenASecondAndAtLeastOneEveryFiveSeconds) {
  const EventLimits limits;
  const Clock::time_point last = Clock::time_point{} + 1h;
  struct Case {
    bool changed;
    Clock::time_point due;
  } cases[] = {
      // A change waits for the tenth of a second since the last event.
      {true, last + 100ms},
      // No change: the next event all the same after 5 s.
      {false, last + 5s},
  };
  for (const Case& c : cases) EXPECT_EQ(NextEventDue(last, c.changed, limits), c.due) << c.changed;
  // A listener that never got an event gets the first at once.
  EXPECT_LE(NextEventDue(Clock::time_point{}, true, limits), Clock::now());
}

rotator::Snapshot At(double angle, rotator::Goal goal, double target) {
  rotator::Snapshot s;
  s.reading_ok = true;
  s.angle = angle;
  s.volts = 1.5;
  s.goal = goal;
  s.target = target;
  s.stopped = false;
  return s;
}

TEST(EventJson, SaysWhatTheMastPursuesAndWhereItIs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  rotator::Snapshot manual = At(412.345, rotator::Goal::Manual, 0);
  manual.phase = rotator::Phase::Driving;
  manual.direction = hardware::Direction::Right;
  rotator::Snapshot tracking = At(90, rotator::Goal::Absolute, 400);
  tracking.tracking = true;
  rotator::Snapshot braking = At(100, rotator::Goal::None, 100);
  braking.phase = rotator::Phase::RampingDown;
  braking.direction = hardware::Direction::Left;
  struct Case {
    const char* name;
    rotator::Snapshot s;
    rotator::AngleStatus status;
    const char* json;
  } cases[] = {
      {"resting, nothing pursued",
       At(90, rotator::Goal::None, 90),
       {},
       R"({"angle":90,"direction":"stop","fault":"","goal":"none","moving":0,"overlap":0,"stopped":0,"stopping":0,"target":90,"voltage":1.5})"},
      {"a target",
       At(-12.5, rotator::Goal::Target, 300),
       {},
       R"({"angle":-12.5,"direction":"stop","fault":"","goal":"target","moving":0,"overlap":1,"stopped":0,"stopping":0,"target":300,"voltage":1.5})"},
      {"the park angle",
       At(90, rotator::Goal::Absolute, 10),
       {},
       R"({"angle":90,"direction":"stop","fault":"","goal":"park","moving":0,"overlap":0,"stopped":0,"stopping":0,"target":10,"voltage":1.5})"},
      {"tracking",
       tracking,
       {},
       R"({"angle":90,"direction":"stop","fault":"","goal":"tracking","moving":0,"overlap":0,"stopped":0,"stopping":0,"target":400,"voltage":1.5})"},
      {"by hand, to the hundredth",
       manual,
       {},
       R"({"angle":412.35,"direction":"right","fault":"","goal":"manual","moving":1,"overlap":1,"stopped":0,"stopping":0,"target":0,"voltage":1.5})"},
      {"braking",
       braking,
       {},
       R"({"angle":100,"direction":"left","fault":"","goal":"none","moving":1,"overlap":0,"stopped":0,"stopping":1,"target":100,"voltage":1.5})"},
      {"a failed reading",
       At(90, rotator::Goal::None, 90),
       {0, 0, 0, {rotator::Fault::Failed, "i2c: kaputt"}},
       R"({"direction":"stop","error":"i2c: kaputt","fault":"","goal":"none","moving":0,"stopped":0,"stopping":0,"target":90})"},
      {"no number (a broken calibration)",
       At(nan, rotator::Goal::None, 90),
       {},
       R"({"direction":"stop","error":"","fault":"","goal":"none","moving":0,"stopped":0,"stopping":0,"target":90})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EventJson(c.s, c.status), c.json) << c.name;
  EXPECT_EQ(EventJson(At(1, rotator::Goal::None, 1), {}, 7).find(R"("presets":7)") !=
                std::string::npos,
            true);
}

// The core itself says whether its absolute goal follows a tracker or is
// the park command, whatever the angles: a track at the park angle is still
// a track, and the park command ends a track.
TEST(EventJson, TrackingAndParkComeFromTheCore) {
  testing::SimCore sim({.angle = 20});
  auto goal = [&] {
    const std::string json = EventJson(sim.snap(), {});
    const auto at = json.find(R"("goal":")") + 8;
    return json.substr(at, json.find('"', at) - at);
  };
  const double park = 100;
  EXPECT_FALSE(sim.Call<rotator::Outcome>([&](auto d) { sim.core().Track(park, d); }));
  EXPECT_EQ(goal(), "tracking");
  EXPECT_FALSE(sim.Absolute(park));
  EXPECT_EQ(goal(), "park");
  EXPECT_FALSE(sim.Call<rotator::Outcome>([&](auto d) { sim.core().Track(60, d); }));
  EXPECT_EQ(goal(), "tracking");
  EXPECT_FALSE(sim.Target(30));
  EXPECT_EQ(goal(), "target");
}

// Runs the handler for a listener and gives its reply.
std::unique_ptr<ReplyWriter> Listen(boost::asio::io_context& ioc, Events& hub,
                                    std::string client = "") {
  auto w = std::make_unique<ReplyWriter>();
  const Request r{.method = "GET", .target = "/events", .path = "/events", .client = client};
  bool finished = false;
  Spawn(
      ioc, [&hub](ReplyWriter& w, const Request& r) { return hub.Serve(w, r); }, *w, r, finished);
  // A context that ran out of work stops; each round starts it again.
  for (int i = 0; i < 100 && !finished; ++i) {
    ioc.restart();
    ioc.poll();
  }
  EXPECT_TRUE(finished);
  return w;
}

TEST(Events, ListenersAreCappedAndShareOneSamplerThatHoldsOnlyTheLatestEvent) {
  testing::SimCore sim;
  boost::asio::io_context ioc;
  EventLimits limits;
  limits.max_listeners = 2;
  auto hub = Events::Make(sim.core(), ioc.get_executor(), {}, limits);

  auto a = Listen(ioc, *hub);
  auto b = Listen(ioc, *hub);
  ASSERT_TRUE(a->pieces());
  ASSERT_TRUE(b->pieces());
  EXPECT_EQ(a->status(), 200);
  EXPECT_EQ(a->body(), "retry: 2000\n\n");
  auto full = Listen(ioc, *hub);
  EXPECT_FALSE(full->pieces());
  EXPECT_EQ(full->status(), 503);
  EXPECT_EQ(full->body(), "Zu viele Zuhörer\n");
  EXPECT_EQ(hub->listeners(), 2u);

  // Both listeners' first event comes from one conversion.
  const auto conversions = sim.snap().conversions;
  std::optional<std::string> first_a, first_b;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { first_a = co_await a->pieces()(); },
      boost::asio::detached);
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { first_b = co_await b->pieces()(); },
      boost::asio::detached);
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        ioc.restart();
        ioc.poll();
        return first_a && first_b;
      },
      5s));
  EXPECT_EQ(*first_a, *first_b);
  EXPECT_TRUE(first_a->starts_with("data: {\"angle\":")) << *first_a;
  EXPECT_TRUE(first_a->ends_with("}\n\n")) << *first_a;
  EXPECT_LE(sim.snap().conversions, conversions + 1);

  // A listener whose stream ends leaves room for another.
  a.reset();
  EXPECT_EQ(hub->listeners(), 1u);
  auto c = Listen(ioc, *hub);
  EXPECT_TRUE(c->pieces());
  b.reset();
  c.reset();
  EXPECT_EQ(hub->listeners(), 0u);
  sim.core().Close();
  ioc.restart();
  ioc.poll();
}

// The next piece of a listener's stream, with its wait cancelled by
// `cancel` as the transport cancels it when the client goes.
std::optional<std::string> NextPiece(boost::asio::io_context& ioc, ReplyWriter& w,
                                     boost::asio::cancellation_signal* cancel = nullptr) {
  std::optional<std::optional<std::string>> got;
  boost::asio::co_spawn(
      ioc, w.pieces()(),
      boost::asio::bind_cancellation_slot(
          cancel ? cancel->slot() : boost::asio::cancellation_slot(),
          [&got](std::exception_ptr, std::optional<std::string> piece) { got = piece; }));
  ioc.restart();
  ioc.poll();
  if (cancel) cancel->emit(boost::asio::cancellation_type::terminal);
  for (int i = 0; i < 100 && !got; ++i) {
    ioc.restart();
    ioc.poll();
  }
  EXPECT_TRUE(got);
  return got ? *got : std::nullopt;
}

// Streams by client address (3 each and 6 in all here): a page that opens
// one more takes the place of its own oldest stream; when all are taken, a
// newcomer below its address's fair share takes the place of the oldest
// stream of the address holding the most above it, and one at its share
// gets 503. A stream given away, or whose client went, ends at once.
TEST(Events, StreamsShareThePlacesFairlyByAddress) {
  // The context outlives the core: the core's pending replies hold the hub,
  // whose timer lives on the context.
  boost::asio::io_context ioc;
  testing::SimCore sim;
  EventLimits limits;
  limits.max_listeners = 6;
  limits.max_per_client = 3;
  auto hub = Events::Make(sim.core(), ioc.get_executor(), {}, limits);
  std::vector<std::unique_ptr<ReplyWriter>> a, b, c;
  for (int i = 0; i < 3; ++i) a.push_back(Listen(ioc, *hub, "a"));
  for (auto& w : a) ASSERT_EQ(w->status(), 200);
  // A fourth page from there: its oldest stream ends.
  a.push_back(Listen(ioc, *hub, "a"));
  EXPECT_EQ(a.back()->status(), 200);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(NextPiece(ioc, *a[0]), std::nullopt);
  a[0].reset();
  for (int i = 0; i < 3; ++i) b.push_back(Listen(ioc, *hub, "b"));
  for (auto& w : b) ASSERT_EQ(w->status(), 200);
  EXPECT_EQ(hub->listeners(), 6u);

  // All taken; "c" is below its share (6 ÷ 3 addresses = 2): "a" and "b"
  // hold 3 each, and a's oldest remaining stream is older than b's.
  c.push_back(Listen(ioc, *hub, "c"));
  EXPECT_EQ(c.back()->status(), 200);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(NextPiece(ioc, *a[1]), std::nullopt);
  a[1].reset();
  c.push_back(Listen(ioc, *hub, "c"));
  EXPECT_EQ(c.back()->status(), 200);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(NextPiece(ioc, *b[0]), std::nullopt);
  b[0].reset();
  // "c" holds its share now: refused.
  auto refused = Listen(ioc, *hub, "c");
  EXPECT_EQ(refused->status(), 503);
  EXPECT_EQ(hub->listeners(), 6u);

  // A client that goes: the wait for its next event ends, and so does its
  // place with its stream.
  boost::asio::cancellation_signal gone;
  EXPECT_EQ(NextPiece(ioc, *b[1], &gone), std::nullopt);
  b[1].reset();
  EXPECT_EQ(hub->listeners(), 5u);
  EXPECT_EQ(Listen(ioc, *hub, "d")->status(), 200);

  a.clear();
  b.clear();
  c.clear();
  EXPECT_EQ(hub->listeners(), 0u);
  sim.core().Close();
  ioc.restart();
  ioc.poll();
}

}  // namespace
}  // namespace kestrava::web
