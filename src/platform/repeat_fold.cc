/*
 * Folds repeated log lines: the first line of a burst is written at once, later ones with the same
 * key are only counted, and the count is written when the burst ends. Bursts are kept twice, by
 * key in one map and by end time in an ordered set, and the two must change together. A burst ends
 * through a timer on the event loop, through a later Line call that finds it overdue, or through
 * End or Flush. One mutex guards this state, and lines are logged while it is held, so that counts
 * and first lines keep their order.
 */
#include "platform/repeat_fold.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/log.h"

namespace kestrava {

using Clock = EventLoop::Clock;

// Shared so that posted tasks and timers can hold weak pointers to it: one that runs after the
// fold is gone finds nothing and returns. The rule's count function is called with mu held and
// must not log through the same fold.
struct RepeatFold::State : std::enable_shared_from_this<State> {
  struct Burst {
    std::string first;
    Clock::time_point since, last;
    std::uint64_t more = 0;
    std::uint64_t order = 0;  // bursts ending at the same moment: in the order they began
  };

  State(EventLoop* l, Rule r) : loop(l), rule(std::move(r)) {}

  EventLoop* loop;  // null: the log's own loop, taken when first needed
  const Rule rule;
  std::mutex mu;
  std::map<std::string, Burst> bursts;
  // When each open burst ends, earliest first.
  std::set<std::tuple<Clock::time_point, std::uint64_t, std::string>> ends;
  std::uint64_t began = 0;
  // The loop's pending timer (on the loop only).
  std::uint64_t timer = 0;
  Clock::time_point timer_at;

  EventLoop& Loop();
  Clock::time_point Now() { return loop ? loop->Now() : Clock::now(); }
  // A quiet rule measures the window from the latest line, so each repeat extends the burst;
  // otherwise it runs from the first line. The set entry is found again through this value, so it
  // must be erased before last or since changes.
  Clock::time_point EndOf(const Burst& b) const {
    return (rule.quiet ? b.last : b.since) + rule.window;
  }

  // With mu held, for all of these.
  void Begin(const std::string& key, std::string first, Clock::time_point now) {
    Burst& b = bursts[key];
    b = Burst{std::move(first), now, now, 0, ++began};
    ends.emplace(EndOf(b), b.order, key);
  }
  void Close(std::map<std::string, Burst>::iterator it, Clock::time_point now) {
    Burst& b = it->second;
    ends.erase({EndOf(b), b.order, it->first});
    if (b.more == 0) {
      bursts.erase(it);
      return;
    }
    log::Line(rule.count(it->first, b.first, b.more));
    // The count itself opens a new burst, so lines that follow within the next window are counted
    // and not written. If none follow, that burst closes silently with more at 0.
    if (rule.count_holds) {
      Begin(it->first, std::move(b.first), now);
    } else {
      bursts.erase(it);
    }
  }
  void Expire(Clock::time_point now) {
    // Ends even if the window is zero: a burst reopened by Close has no repeats, so the next pass
    // erases it.
    while (!ends.empty() && std::get<0>(*ends.begin()) <= now) {
      Close(bursts.find(std::get<2>(*ends.begin())), now);
    }
  }

  // On the loop: the timer at the earliest end.
  void Arm();
  // From any thread, after a burst began.
  void ArmSoon() {
    // Must be called without mu, because Arm takes it and the mutex is not recursive.
    EventLoop& l = Loop();
    if (l.OnLoop()) return Arm();
    l.Post([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->Arm();
    });
  }
};

namespace {

EventLoop& LogLoop() {
  // Never destroyed: folds may write counts until the process ends.
  static auto* loop = new ThreadLoop;
  return *loop;
}

}  // namespace

EventLoop& RepeatFold::State::Loop() {
  return loop ? *loop : LogLoop();
}

// Keeps at most one timer, set to the earliest end; a timer value of 0 means none is pending. An
// end that moves later needs no new timer: the old one fires, expires nothing and arms again for
// the new time.
void RepeatFold::State::Arm() {
  std::lock_guard lock(mu);
  if (ends.empty()) return;  // a timer still pending finds nothing to do
  const Clock::time_point at = std::get<0>(*ends.begin());
  if (timer != 0 && timer_at == at) return;
  EventLoop& l = Loop();
  if (timer != 0) l.Cancel(timer);
  timer_at = at;
  timer = l.At(at, [weak = weak_from_this()] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard inner(s->mu);
      s->timer = 0;
      s->Expire(s->Now());
    }
    // Outside the inner scope, since Arm locks mu again.
    s->Arm();
  });
}

RepeatFold::Rule RepeatFold::Repeats() {
  Rule r;
  r.count = [](const std::string&, const std::string& first, std::uint64_t more) {
    // The count leaves out the first line: four equal lines in one burst give "(3× wiederholt)".
    return fmt::format("{} ({}× wiederholt)", first, more);
  };
  return r;
}

RepeatFold::Rule RepeatFold::OncePerSecond(std::string kind) {
  Rule r;
  r.kind = std::move(kind);
  r.count_holds = true;
  r.count = [](const std::string& key, const std::string&, std::uint64_t more) {
    return fmt::format("{}: {} more suppressed", key, more);
  };
  return r;
}

RepeatFold::RepeatFold(EventLoop& loop, Rule rule)
    : state_(std::make_shared<State>(&loop, std::move(rule))) {}

RepeatFold::RepeatFold(Rule rule) : state_(std::make_shared<State>(nullptr, std::move(rule))) {}

RepeatFold::~RepeatFold() {
  Flush();
}

void RepeatFold::Line(std::string_view line) {
  // Without a kind the text is its own key, so only identical lines fold; with one, all lines
  // passed here share a single burst.
  Line(state_->rule.kind.empty() ? line : std::string_view(state_->rule.kind), line);
}

void RepeatFold::Line(std::string_view key, std::string_view line) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    const Clock::time_point now = s.Now();
    // Overdue bursts close first, so a late timer cannot make this line count towards a burst that
    // has already ended.
    s.Expire(now);
    auto it = s.bursts.find(std::string(key));
    if (it != s.bursts.end()) {
      State::Burst& b = it->second;
      ++b.more;
      if (s.rule.quiet) {
        s.ends.erase({s.EndOf(b), b.order, it->first});
        b.last = now;
        s.ends.emplace(s.EndOf(b), b.order, it->first);
      }
      return;
    }
    log::Line(line);
    s.Begin(std::string(key), std::string(line), now);
  }
  // Only a new burst can bring an earlier end, so repeats return above without touching the timer.
  s.ArmSoon();
}

// Ends the burst early and opens no new one even under count_holds, so the next line with this key
// is written at once.
void RepeatFold::End(std::string_view key) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  auto it = s.bursts.find(std::string(key));
  if (it == s.bursts.end()) return;
  const State::Burst& b = it->second;
  s.ends.erase({s.EndOf(b), b.order, it->first});
  if (b.more > 0) log::Line(s.rule.count(it->first, b.first, b.more));
  s.bursts.erase(it);
}

void RepeatFold::Flush() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Walks the set and not the map, so that counts come out in the order the bursts would have
  // ended.
  for (const auto& e : s.ends) {
    const State::Burst& b = s.bursts.at(std::get<2>(e));
    if (b.more > 0) log::Line(s.rule.count(std::get<2>(e), b.first, b.more));
  }
  s.ends.clear();
  s.bursts.clear();
}

}  // namespace kestrava
