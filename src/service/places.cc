/*
 * Keeps count of the connections a front end holds and chooses which one yields when a limit is
 * reached. Admit copies the held places into candidates under mu_, marks those whose client has
 * hung up, and lets MakeRoom, which touches no shared state, decide. Places given away leave the
 * books at once, while their give_way is posted to the connection's strand. Sessions report
 * through Enter and Continue, where false means the place is gone, and finish with Leave.
 */
#include "service/places.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <tuple>

namespace kestrava::service {

namespace {

bool Unfinished(Activity a) {
  return a == Activity::Opening || a == Activity::Reading;
}

}  // namespace

Verdict MakeRoom(const std::vector<Candidate>& held, std::size_t newcomer,
                 PlaceClock::time_point now, const PlaceLimits& limits) {
  Verdict v;
  if (limits.total == 0 || limits.per_address == 0) return v;
  // Whoever has hung up holds nothing.
  std::unordered_map<std::size_t, std::size_t> count;
  std::size_t live = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].hung_up) {
      v.evict.push_back(i);
    } else {
      ++count[held[i].address];
      ++live;
    }
  }
  // Uses find, not operator[], because a lookup must not add an address: count.size() below is the
  // number of active addresses.
  auto holds = [&count](std::size_t address) {
    auto it = count.find(address);
    return it == count.end() ? std::size_t{0} : it->second;
  };
  auto in_use = [&](const Candidate& c) {
    return c.activity == Activity::Answering ||
           (c.last_request && now - *c.last_request < limits.recent);
  };
  // The best of the connections `fits` lets through by `better`.
  auto best = [&](auto fits, auto better) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < held.size(); ++i) {
      const Candidate& c = held[i];
      if (c.hung_up || !fits(c)) continue;
      if (!pick || better(c, held[*pick])) pick = i;
    }
    return pick;
  };
  auto longer_idle = [](const Candidate& a, const Candidate& b) { return a.since < b.since; };
  // Its own address's longest-idle connection; recent use protects it
  // unless `any_age`.
  auto own_idle = [&](bool any_age) {
    return best(
        [&](const Candidate& c) {
          return c.address == newcomer && c.activity == Activity::Idle && (any_age || !in_use(c));
        },
        longer_idle);
  };

  const std::size_t mine = holds(newcomer);
  std::optional<std::size_t> pick;
  if (mine >= limits.per_address) {
    v.own = true;
    // With reconnects even a recently used idle connection gives way. If there is none to take,
    // the verdict refuses but still lists the hung-up ones.
    pick = own_idle(limits.reconnects);
    if (!pick) return v;
  } else if (live >= limits.total) {
    // The newcomer's address counts even while it holds nothing. With 256 places and 40 other
    // addresses, active is 41 and the share 6; with 200 active addresses 256 / 200 gives 1, raised
    // to 2.
    const std::size_t active = count.size() + (mine == 0 ? 1 : 0);
    const std::size_t share = std::max<std::size_t>(2, limits.total / active);
    if (mine >= share) {
      v.own = true;
      pick = own_idle(false);
      if (!pick) return v;
    } else {
      // a. Nobody uses it: the longest-idle one, then the longest
      // unfinished one of the address holding the most.
      pick = best([&](const Candidate& c) { return c.activity == Activity::Idle && !in_use(c); },
                  longer_idle);
      if (!pick) {
        pick = best([&](const Candidate& c) { return Unfinished(c.activity) && !in_use(c); },
                    [&](const Candidate& a, const Candidate& b) {
                      // since is swapped between the tuples: more places wins, and on a tie the
                      // earlier since wins.
                      return std::make_tuple(holds(a.address), b.since) >
                             std::make_tuple(holds(b.address), a.since);
                    });
      }
      // b. Recent use protects only within the fair share: the idlest of
      // the address holding the most above it.
      if (!pick && limits.reconnects) {
        pick = best(
            [&](const Candidate& c) {
              // Above the share, not at it: an address holding exactly its share loses nothing
              // here. Idle ones go before unfinished ones.
              return c.activity != Activity::Answering && holds(c.address) > share;
            },
            [&](const Candidate& a, const Candidate& b) {
              return std::make_tuple(holds(a.address), a.activity == Activity::Idle, b.since) >
                     std::make_tuple(holds(b.address), b.activity == Activity::Idle, a.since);
            });
      }
      if (!pick) return v;
    }
  }
  // There is no pick when leaving out the hung-up connections already brings the counts below the
  // limits.
  if (pick) v.evict.push_back(*pick);
  v.admit = true;
  return v;
}

Places::Admission Places::Admit(std::string address, Activity activity, int fd,
                                boost::asio::any_io_executor strand) {
  const auto now = PlaceClock::now();
  Admission a;
  std::vector<std::shared_ptr<Place>> gone;
  {
    std::lock_guard lock(mu_);
    auto mine = per_address_.find(address);
    // Below both limits nothing is polled, so a hung-up connection keeps its place until room is
    // needed or its session leaves.
    const bool at_limit = (mine != per_address_.end() && mine->second >= limits_.per_address) ||
                          held_.size() >= limits_.total;
    if (at_limit) {
      std::vector<Candidate> candidates;
      std::vector<std::shared_ptr<Place>*> places;
      std::vector<pollfd> fds;
      std::vector<std::size_t> polled;
      candidates.reserve(held_.size());
      places.reserve(held_.size());
      // Number 0 is the newcomer's address; numbers.size() is read before the insert, so further
      // addresses get 1, 2 and so on. The keys are views, so address may be moved only after this
      // block.
      std::unordered_map<std::string_view, std::size_t> numbers{{address, 0}};
      for (auto& p : held_) {
        const std::size_t number = numbers.try_emplace(p->address_, numbers.size()).first->second;
        candidates.push_back({p->activity_, p->since_, p->last_request_, number, false});
        places.push_back(&p);
        if (p->fd_ >= 0) {
          fds.push_back({p->fd_, POLLRDHUP, 0});
          polled.push_back(candidates.size() - 1);
        }
      }
      // One look at every connection for a client that has gone: its end
      // waits unread while its session is busy. (A session closes its
      // socket only after leaving, but for a timeout in Beast's stream,
      // which ends the session at once: a number reused in that moment can
      // at worst let a connection go whose client is still there.)
      if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))
            candidates[polled[i]].hung_up = true;
        }
      }
      const Verdict v = MakeRoom(candidates, 0, now, limits_);
      a.own = v.own;
      for (std::size_t i : v.evict) {
        // The copy keeps the Place alive once Drop has erased the list's own pointer.
        std::shared_ptr<Place> p = *places[i];
        if (!candidates[i].hung_up) a.made_room_from = p->address_;
        gone.push_back(std::move(p));
      }
      for (auto& p : gone) Drop(*p);
      if (!v.admit) {
        for (auto& p : gone) {
          // post does not run the handler inside this call, so give_way cannot lock mu_ again on
          // this thread. The session may have cleared give_way by the time the handler runs.
          boost::asio::post(p->strand_, [p] {
            if (p->give_way) p->give_way();
          });
        }
        return a;
      }
    }
    auto place = std::make_shared<Place>();
    place->address_ = std::move(address);
    place->strand_ = std::move(strand);
    place->fd_ = fd;
    place->activity_ = activity;
    place->since_ = now;
    if (activity == Activity::Answering) place->last_request_ = now;
    ++per_address_[place->address_];
    place->pos_ = held_.insert(held_.end(), place);
    a.place = std::move(place);
  }
  for (auto& p : gone) {
    boost::asio::post(p->strand_, [p] {
      if (p->give_way) p->give_way();
    });
  }
  return a;
}

bool Places::Set(Place& place, Activity activity, bool restart) {
  const auto now = PlaceClock::now();
  std::lock_guard lock(mu_);
  if (place.given_away_) return false;
  // Without restart since_ stays, so a body that trickles in grows older instead of looking new at
  // each call.
  if (restart) place.since_ = now;
  if (activity == Activity::Answering) place.last_request_ = now;
  place.activity_ = activity;
  return true;
}

bool Places::Enter(Place& place, Activity activity) {
  return Set(place, activity, true);
}

bool Places::Continue(Place& place, Activity activity) {
  return Set(place, activity, false);
}

void Places::Release(Place& place) {
  std::lock_guard lock(mu_);
  // After an eviction pos_ points at an erased list entry; a second Drop would use it and count
  // the address down twice.
  if (!place.given_away_) Drop(place);
}

void Places::Leave(Place& place) {
  Release(place);
}

void Places::Drop(Place& place) {
  place.given_away_ = true;
  // This frees the list's pointer while place is still read below, so the caller must hold one of
  // its own.
  held_.erase(place.pos_);
  auto it = per_address_.find(place.address_);
  if (--it->second == 0) per_address_.erase(it);
}

std::size_t Places::Count() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::size_t Places::CountOf(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace kestrava::service
