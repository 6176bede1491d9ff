#include "web/password_checks.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/thread_priority.h"

namespace kestrava::web {

struct PasswordChecks::State {
  struct Waiting {
    std::string address;
    Standing standing;
    Job job;
    std::uint64_t came = 0;
  };
  struct Address {
    std::size_t running = 0;
    std::uint64_t served = 0;  // the serial of its latest check to start; 0: none known
  };
  // Lower goes first.
  using Rank = std::tuple<int, std::size_t, std::uint64_t, std::uint64_t>;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Waiting> waiting;  // in no order: the rank decides
  std::map<std::string, Address> addresses;
  std::size_t idle = 0;  // threads not running a check
  std::size_t queue = 0;
  std::uint64_t came = 0, serial = 0;

  Rank RankOf(const Waiting& w) const {
    const auto it = addresses.find(w.address);
    const Address a = it == addresses.end() ? Address{} : it->second;
    return {w.standing ? w.standing() : 0, a.running, a.served, w.came};
  }

  // The waiting check that goes first (`first`) or last; with `fresh`,
  // only one of a fresh address. None: end().
  std::vector<Waiting>::iterator Pick(bool first, bool fresh = false) {
    auto best = waiting.end();
    Rank best_rank{};
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      const Rank r = RankOf(*it);
      if (fresh && std::get<0>(r) > 0) continue;
      if (best == waiting.end() || (first ? r < best_rank : r > best_rank)) {
        best = it;
        best_rank = r;
      }
    }
    return best;
  }

  // Addresses with nothing in flight whose latest check started long ago
  // are forgotten: they would rank as served long ago all the same.
  void Forget() {
    if (addresses.size() <= 64) return;
    std::erase_if(addresses, [this](const auto& kv) {
      return kv.second.running == 0 && serial - kv.second.served > 256 &&
             std::none_of(waiting.begin(), waiting.end(),
                          [&kv](const Waiting& w) { return w.address == kv.first; });
    });
  }

  // A thread for fresh addresses only, at the service's priority, or one
  // for any at a lower one.
  void Run(bool fresh) {
    if (!fresh) LowerThisThreadsPriority();
    for (;;) {
      Waiting next;
      {
        std::unique_lock lock(mu);
        auto it = waiting.end();
        cv.wait(lock, [&] { return (it = Pick(true, fresh)) != waiting.end(); });
        next = std::move(*it);
        waiting.erase(it);
        Address& a = addresses[next.address];
        ++a.running;
        a.served = ++serial;
        --idle;
      }
      next.job(true);
      next.job = nullptr;
      next.standing = nullptr;
      std::lock_guard lock(mu);
      --addresses[next.address].running;
      ++idle;
      Forget();
    }
  }
};

PasswordChecks::PasswordChecks(std::size_t threads, std::size_t queue)
    : state_(std::make_shared<State>()) {
  state_->queue = queue;
  state_->idle = std::max<std::size_t>(threads, 2);
  for (std::size_t i = 0; i < state_->idle; ++i) {
    std::thread([s = state_, fresh = i != 0] { s->Run(fresh); }).detach();
  }
}

void PasswordChecks::Post(const std::string& address, Job job, Standing standing) {
  Job refused;
  {
    std::lock_guard lock(state_->mu);
    State::Waiting w{address, std::move(standing), std::move(job), ++state_->came};
    // Checks up to the number of idle threads are about to be taken; beyond
    // them, `queue` may wait.
    if (state_->waiting.size() < state_->idle + state_->queue) {
      state_->waiting.push_back(std::move(w));
      // Not every thread takes every check: each looks.
      state_->cv.notify_all();
      return;
    }
    const auto last = state_->Pick(false);
    if (last != state_->waiting.end() && state_->RankOf(w) < state_->RankOf(*last)) {
      refused = std::move(last->job);
      *last = std::move(w);
      state_->cv.notify_all();
    } else {
      refused = std::move(w.job);
    }
  }
  refused(false);
}

PasswordChecks& PasswordChecks::Shared() {
  static auto* checks =
      new PasswordChecks(std::max(2u, std::thread::hardware_concurrency()), 16);
  return *checks;
}

}  // namespace kestrava::web
