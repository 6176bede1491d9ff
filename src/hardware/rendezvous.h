// An unbuffered channel: a value passes only from a sender to a receiver that
// meet. A send completes when a receiver has taken the value, a receive waits
// for a sender, and the Try forms never wait. SendUntil offers a value until a
// deadline and withdraws the offer if nobody took it by then, so the value is
// either taken exactly once or not at all.
//
// The motor's stop handshake is built on it; it holds any copyable value.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrava::hardware {

template <typename T>
class Rendezvous {
 public:
  using Clock = std::chrono::steady_clock;

  Rendezvous() = default;
  // `on_offer` runs (outside the channel's lock) each time a sender starts
  // waiting, so a receiver that sleeps on a condition of its own can be woken
  // to look with TryReceive.
  explicit Rendezvous(std::function<void()> on_offer) : on_offer_(std::move(on_offer)) {}
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  void Send(T value) { SendUntil(std::move(value), std::nullopt); }

  // True if a receiver took the value before the deadline; false if the offer
  // was withdrawn.
  bool SendUntil(T value, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (HandToWaitingReceiver(value)) return true;
    Offer offer{std::move(value)};
    offers_.push_back(&offer);
    senders_.store(offers_.size(), std::memory_order_release);
    if (on_offer_) {
      lock.unlock();
      on_offer_();
      lock.lock();
    }
    auto taken = [&] { return offer.taken; };
    if (deadline) {
      if (cv_.wait_until(lock, *deadline, taken)) return true;
      // Still under the lock, so no receiver can take it from here on.
      std::erase(offers_, &offer);
      senders_.store(offers_.size(), std::memory_order_release);
      return false;
    }
    cv_.wait(lock, taken);
    return true;
  }

  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> limit) {
    return SendUntil(std::move(value), Clock::now() + limit);
  }

  // Completes only if a receiver is waiting right now.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    return HandToWaitingReceiver(value);
  }

  T Receive() {
    std::unique_lock lock(mu_);
    if (auto v = TakeOffer()) return std::move(*v);
    Waiter waiter;
    receivers_.push_back(&waiter);
    cv_.wait(lock, [&] { return waiter.value.has_value(); });
    return std::move(*waiter.value);
  }

  // Takes a waiting sender's value, if there is one; never waits. Without a
  // sender it takes no lock, so a periodic task may poll it every cycle.
  std::optional<T> TryReceive() {
    if (senders_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    return TakeOffer();
  }

 private:
  struct Offer {
    T value;
    bool taken = false;
  };
  struct Waiter {
    std::optional<T> value;
  };

  // Both take mu_ held. A sender and a receiver never wait at the same time:
  // whoever arrives second is served at once.
  bool HandToWaitingReceiver(T& value) {
    if (receivers_.empty()) return false;
    Waiter* w = receivers_.front();
    receivers_.pop_front();
    w->value = std::move(value);
    cv_.notify_all();
    return true;
  }

  std::optional<T> TakeOffer() {
    if (offers_.empty()) return std::nullopt;
    Offer* o = offers_.front();
    offers_.pop_front();
    senders_.store(offers_.size(), std::memory_order_release);
    std::optional<T> value(std::move(o->value));
    o->taken = true;
    cv_.notify_all();
    return value;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Offer*> offers_;            // senders waiting, oldest first
  std::deque<Waiter*> receivers_;        // receivers waiting, oldest first
  std::atomic<std::size_t> senders_{0};  // offers_.size(), readable without mu_
  const std::function<void()> on_offer_;
};

}  // namespace kestrava::hardware
