// The pushed state: GET /events, a text/event-stream of what the rotator
// core published. One sampler serves every listener: while anyone listens it
// asks the core for a reading at most 100 ms old, ten times a second, so ten
// open pages cost the sensor no more than one (a reading the control loop
// took anyway is shared). Each listener gets an event when the state
// changed, at most ten a second, and at least one every 5 s. A listener
// holds only the latest event, never a queue: one that does not take its
// bytes within the write limit is dropped. A stream that ends (its client
// went, its place was given to another) leaves at once: the transport
// cancels the wait for its next event.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rotator/rotator.h"
#include "service/places.h"
#include "web/http.h"

namespace kestrava::web {

struct EventLimits {
  std::chrono::milliseconds min_gap{100};  // at most ten events a second per listener
  std::chrono::seconds max_gap{5};         // an event at least this often, changed or not
  std::chrono::milliseconds sample{100};   // the sampler's period, and the reading's age limit
  std::chrono::seconds write_limit{5};     // a listener that takes longer for one event goes
  // At most this many listeners, and from one client address (as the
  // connection limits count them); when all are taken, a newcomer takes the
  // place of a stream of an address above its fair share, a page that opens
  // one more than its address's limit the place of that address's oldest
  // one, and otherwise gets 503 (service/places.h).
  std::size_t max_listeners = 64;
  std::size_t max_per_client = 8;
};

// When a listener's next event is due: `changed` says whether the state
// differs from what it was sent last. Never before `last + min_gap`, at once
// after that when changed, otherwise at `last + max_gap`.
std::chrono::steady_clock::time_point NextEventDue(std::chrono::steady_clock::time_point last,
                                                   bool changed, const EventLimits& limits);

// The JSON text of one event (without the "data: " framing) for what the
// core published; `status` is the reading the sampler waited for.
// `presets` is the shared presets' generation.
std::string EventJson(const rotator::Snapshot& s, const rotator::AngleStatus& status,
                      std::uint64_t presets = 0);

class Events : public std::enable_shared_from_this<Events> {
 public:
  // `presets`, when given, tells the shared presets' generation. The
  // sampler's timer runs on `ex`.
  static std::shared_ptr<Events> Make(rotator::Rotator& rotator, boost::asio::any_io_executor ex,
                                      std::function<std::uint64_t()> presets = {},
                                      EventLimits limits = {});

  // The handler of GET /events.
  boost::asio::awaitable<void> Serve(ReplyWriter& w, const Request& r);

  std::size_t listeners() const;

 private:
  struct Listener;
  Events(rotator::Rotator& rotator, boost::asio::any_io_executor ex,
         std::function<std::uint64_t()> presets, EventLimits limits);
  void Sample();
  boost::asio::awaitable<std::optional<std::string>> Next(std::shared_ptr<Listener> l);
  std::optional<std::string> TakeOrArm(Listener& l);
  bool KeepSampling();
  void Offer(std::string json);
  void Leave(const std::shared_ptr<Listener>& l);

  rotator::Rotator& rotator_;
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;  // the sampler's period, on ex_
  const std::function<std::uint64_t()> presets_;
  const EventLimits limits_;
  service::Places places_;  // the listeners' places, by client address
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool sampling_ = false;
  std::string latest_;  // the latest event's JSON; empty before the first sample
  std::uint64_t seq_ = 0;
};

}  // namespace kestrava::web
