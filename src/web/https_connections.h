// Who holds the HTTPS connections: the places of service/places.h, where a
// browser's connections are those of a client that reconnects (a closed
// keep-alive connection is opened anew), and what each connection is doing.
//
// A burst of connections leaves the memory its TLS sessions took with the
// allocator, which keeps it unless asked to give it back. Asking costs
// milliseconds, and the pages given back are faulted in again by the next
// handshakes: it is done once a burst is over, a few seconds after the
// count fell, on the loop's timer and never by a closing connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/places.h"
#include "web/http.h"

namespace kestrava::web::https {

// Tells when a burst of connections is over: the count has stayed at or
// below half of its peak for `quiet`. The peak counts from the end of the
// last burst; one that never reached `worth` connections is let be. Plain
// bookkeeping: the caller counts, keeps the time and schedules the checks.
class BurstEnd {
 public:
  using Clock = std::chrono::steady_clock;

  BurstEnd(Clock::duration quiet, std::size_t worth) : quiet_(quiet), worth_(worth) {}

  // The count has risen to `count`.
  void Rose(std::size_t count) {
    if (count > peak_) peak_ = count;
  }

  // The count has fallen to `count` at `now`. When a check is to be
  // scheduled, the time it is due; none while one is pending already.
  std::optional<Clock::time_point> Fell(std::size_t count, Clock::time_point now);

  struct Verdict {
    bool over = false;                       // the burst is over: give back now
    std::optional<Clock::time_point> again;  // still pending: check again then
  };
  // The scheduled check, with the count at `count` at `now`. Without `again`
  // nothing is pending any more: the next fall schedules the next check.
  Verdict Check(std::size_t count, Clock::time_point now);

 private:
  bool Low(std::size_t count) const { return count * 2 <= peak_; }

  const Clock::duration quiet_;
  const std::size_t worth_;
  std::size_t peak_ = 0;
  Clock::time_point low_since_;
  bool pending_ = false;
};

// What a connection is doing, as the session tells it.
enum class Phase {
  Handshake,  // accepted, the TLS handshake not done
  Header,     // a request's header is being read
  Body,       // a request's body is being read
  Handling,   // a complete request is being answered
  Idle,       // keep-alive: waiting for the next request
};

// The HTTPS connections' places (service/places.h: who gives way to whom),
// as the sessions see them, and the memory given back after a burst.
class Connections {
 public:
  // One connection. Its stream is touched only on its own strand.
  struct Conn {
    std::shared_ptr<service::Place> place;
    std::string client;
    boost::beast::tcp_stream* stream = nullptr;  // null once the session has ended
  };

  // The check for a burst's end runs on `loop`, which must not run any more
  // when this is destroyed.
  Connections(const ServeLimits& limits, boost::asio::any_io_executor loop);

  // The places the accept loop admits to.
  service::Places& places() { return places_; }

  // The session of a connection the accept loop admitted begins; the
  // connection ends when its place is given away.
  std::shared_ptr<Conn> Opened(std::shared_ptr<service::Place> place);

  // The connection has entered `phase`; false when it was given away
  // meanwhile, and the session is to end.
  bool Enter(const std::shared_ptr<Conn>& conn, Phase phase);

  // The client has closed the connection while its session still ends a
  // reply (an event stream waits for its next piece): its place is free at
  // once, as if given away.
  void Release(const std::shared_ptr<Conn>& conn);

  // The session has ended (on the connection's strand).
  void Leave(const std::shared_ptr<Conn>& conn);

 private:
  void ScheduleQuietCheck(BurstEnd::Clock::time_point at);  // with mu_ held
  void QuietCheck();

  // Bursts below this leave too little behind to be worth giving back.
  static constexpr std::size_t kTrimAbove = 8;
  static constexpr std::chrono::seconds kQuiet{3};
  service::Places places_;
  std::mutex mu_;
  std::size_t open_ = 0;  // sessions begun and not ended
  BurstEnd burst_{kQuiet, kTrimAbove};
  boost::asio::steady_timer quiet_check_;  // pending while burst_ has a check due
};

}  // namespace kestrava::web::https
