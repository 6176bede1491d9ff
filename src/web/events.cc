#include "web/events.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "service/await_done.h"

namespace kestrava::web {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Clock::time_point NextEventDue(Clock::time_point last, bool changed, const EventLimits& limits) {
  return changed ? last + limits.min_gap : last + limits.max_gap;
}

namespace {

const char* GoalText(const rotator::Snapshot& s) {
  switch (s.goal) {
    case rotator::Goal::Target:
      return "target";
    case rotator::Goal::Absolute:
      // The network protocol's absolute moves: tracking, or its park command.
      return s.tracking ? "tracking" : "park";
    case rotator::Goal::Manual:
      return "manual";
    case rotator::Goal::None:
      break;
  }
  return "none";
}

// Angles to the hundredth: the page shows tenths, and sensor noise below that
// is no change worth an event.
double Rounded(double v) {
  return std::round(v * 100) / 100;
}

}  // namespace

std::string EventJson(const rotator::Snapshot& s, const rotator::AngleStatus& status,
                      std::uint64_t presets) {
  std::vector<JsonMember> m = {
      {"goal", GoalText(s)},
      {"direction", hardware::DirectionText(s.direction)},
      {"moving", s.phase != rotator::Phase::Idle ? 1 : 0},
      {"stopping",
       (s.phase == rotator::Phase::RampingDown || s.phase == rotator::Phase::Handshake) ? 1 : 0},
      {"fault", s.fault},
      {"stopped", s.stopped ? 1 : 0},
      {"target", Rounded(s.target)},
  };
  if (presets != 0) m.push_back({"presets", static_cast<double>(presets)});
  // What holds the rotator back, each only when it applies (as /angle).
  const rotator::Hindrance& h = status.hindrance;
  if (!h.calibration.empty()) m.push_back({"calibration", h.calibration});
  if (!h.guard.empty()) m.push_back({"guard", h.guard});
  if (!h.ended.empty()) m.push_back({"ended", h.ended});
  // A failed reading, or one that gives no number (a broken calibration):
  // the event says so instead of an angle.
  if (status.failure) {
    m.push_back({"error", status.failure.text});
  } else if (!std::isfinite(s.angle) || !std::isfinite(s.volts)) {
    m.push_back({"error", ""});
  } else {
    m.push_back({"angle", Rounded(s.angle)});
    m.push_back({"voltage", std::round(s.volts * 1000) / 1000});
    m.push_back({"overlap", s.angle < 0 || s.angle >= 360 ? 1 : 0});
  }
  std::string out;
  if (!EncodeJsonObject(std::move(m), out)) out = "{}\n";
  out.pop_back();  // the line feed: the framing adds its own
  return out;
}

struct Events::Listener {
  explicit Listener(asio::any_io_executor ex) : ex(ex), wake(ex) {}
  asio::any_io_executor ex;  // the connection's strand
  std::shared_ptr<service::Place> place;
  asio::steady_timer wake;  // cancelled when a new event is there
  bool ended = false;       // the place was given away; on the strand
  bool waiting = false;     // guarded by the hub's mutex
  std::uint64_t seq = 0;    // of the event sent last
  Clock::time_point sent{};
};

std::shared_ptr<Events> Events::Make(rotator::Rotator& rotator, asio::any_io_executor ex,
                                     std::function<std::uint64_t()> presets, EventLimits limits) {
  return std::shared_ptr<Events>(new Events(rotator, std::move(ex), std::move(presets), limits));
}

Events::Events(rotator::Rotator& rotator, asio::any_io_executor ex,
               std::function<std::uint64_t()> presets, EventLimits limits)
    : rotator_(rotator),
      ex_(asio::make_strand(ex)),
      timer_(ex_),
      presets_(std::move(presets)),
      limits_(limits),
      places_({.total = limits.max_listeners,
               .per_address = limits.max_per_client,
               // A stream is in use as long as it lasts: it gives way only
               // above its address's fair share, or to its own address.
               .recent = service::PlaceClock::duration::max(),
               .reconnects = true}) {}

std::size_t Events::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

asio::awaitable<void> Events::Serve(ReplyWriter& w, const Request& r) {
  auto ex = co_await asio::this_coro::executor;
  auto l = std::make_shared<Listener>(ex);
  // The request that opened it is its use; then it waits as an idle
  // connection does.
  l->place = places_.Admit(r.client, service::Activity::Answering, -1, ex).place;
  if (!l->place || !places_.Enter(*l->place, service::Activity::Idle)) {
    WriteError(w, "Zu viele Zuhörer", 503);
    co_return;
  }
  // Called on the connection's strand, where Next runs.
  l->place->give_way = [weak = std::weak_ptr<Listener>(l)] {
    if (auto k = weak.lock()) {
      k->ended = true;
      k->wake.cancel();
    }
  };
  bool start = false;
  {
    std::lock_guard lock(mu_);
    listeners_.push_back(l);
    start = !sampling_;
    sampling_ = true;
  }
  if (start) asio::post(ex_, [self = shared_from_this()] { self->Sample(); });
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-store");
  if (r.method == "HEAD") {
    Leave(l);
    co_return;
  }
  // The browser waits this long before it reconnects by itself.
  w.Write("retry: 2000\n\n");
  // Holds the listener until the stream ends, however it ends.
  struct Guard {
    Guard(std::shared_ptr<Events> hub, std::shared_ptr<Listener> l)
        : hub(std::move(hub)), l(std::move(l)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { hub->Leave(l); }
    std::shared_ptr<Events> hub;
    std::shared_ptr<Listener> l;
  };
  auto guard = std::make_shared<Guard>(shared_from_this(), l);
  w.Stream([this, guard]() { return Next(guard->l); }, limits_.write_limit);
}

void Events::Leave(const std::shared_ptr<Listener>& l) {
  l->place->give_way = nullptr;
  places_.Leave(*l->place);
  std::lock_guard lock(mu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

// The listener's event when it is due; otherwise its timer is set for when
// it will be, and the sampler wakes it early when it may be sent at once.
// Plain functions: no coroutine holds the lock.
std::optional<std::string> Events::TakeOrArm(Listener& l) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  if (latest_.empty()) {
    // The sampler's first event is on its way.
    l.waiting = true;
    l.wake.expires_after(limits_.max_gap);
    return std::nullopt;
  }
  const bool changed = seq_ != l.seq;
  const Clock::time_point due = NextEventDue(l.sent, changed, limits_);
  if (now >= due) {
    l.seq = seq_;
    l.sent = now;
    return "data: " + latest_ + "\n\n";
  }
  l.waiting = !changed;
  l.wake.expires_at(due);
  return std::nullopt;
}

bool Events::KeepSampling() {
  std::lock_guard lock(mu_);
  if (listeners_.empty()) sampling_ = false;
  return sampling_;
}

void Events::Offer(std::string json) {
  std::lock_guard lock(mu_);
  if (json == latest_) return;
  latest_ = std::move(json);
  ++seq_;
  for (auto& l : listeners_) {
    if (!l->waiting) continue;
    l->waiting = false;
    // On the listener's strand, where its timer is waited on.
    asio::post(l->ex, [l] { l->wake.cancel(); });
  }
}

// None once the stream is to end: its place was given away, or the
// transport cancelled the wait (the client went).
asio::awaitable<std::optional<std::string>> Events::Next(std::shared_ptr<Listener> l) {
  for (;;) {
    if (l->ended) co_return std::nullopt;
    std::optional<std::string> piece = TakeOrArm(*l);
    if (piece) co_return piece;
    auto [ec] = co_await l->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

// One sample, and the next one a period after this one began, while anyone
// listens: plain callbacks, the reading's on the core's thread and the
// timer's on the sampler's strand, one after the other.
void Events::Sample() {
  if (!KeepSampling()) return;
  const auto started = Clock::now();
  rotator_.RecentStatus(limits_.sample,
                     [self = shared_from_this(), started](rotator::AngleStatus status) {
                       self->Offer(EventJson(self->rotator_.Published(), status,
                                             self->presets_ ? self->presets_() : 0));
                       asio::post(self->ex_, [self, started] {
                         self->timer_.expires_at(started + self->limits_.sample);
                         self->timer_.async_wait([self](const boost::system::error_code& ec) {
                           if (!ec) self->Sample();
                         });
                       });
                     });
}

}  // namespace kestrava::web
