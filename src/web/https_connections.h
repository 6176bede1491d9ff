// Who holds the HTTPS connections: a count per client and in total, and
// what each connection is doing. One client may hold only a share of the
// connections, so that it cannot lock the others out; when all are taken, a
// new connection takes the place of one that does the service least good
// (see ChooseToEvict), and one that has just sent a request never gives way.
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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// What a connection is doing.
enum class Phase {
  Handshake,  // accepted, the TLS handshake not done
  Header,     // a request's header is being read
  Body,       // a request's body is being read
  Handling,   // a complete request is being answered
  Idle,       // keep-alive: waiting for the next request
};

// One connection as the choice below sees it.
struct Candidate {
  Phase phase = Phase::Handshake;
  // When it entered the phase; for a header or body, when its request began.
  std::chrono::steady_clock::time_point since;
  // When it last sent a complete request, if ever.
  std::optional<std::chrono::steady_clock::time_point> last_request;
  std::size_t client_holds = 1;  // the connections its client holds in all
};

// Which connection gives way to a new one when all are taken, as an index
// into `conns`, or none (the new one is closed then). First the keep-alive
// connection that has waited longest; otherwise, of the client holding the
// most connections, the one that has been longest in its handshake, header
// or body. A connection that has sent a complete request within `recent`
// of `now` never gives way (the new one has sent none), nor does one being
// answered: an operator's page that polls keeps its connection whatever
// the others do, while what a flood holds open without ever finishing a
// request goes first, and from the client that holds the most.
std::optional<std::size_t> ChooseToEvict(const std::vector<Candidate>& conns,
                                         std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration recent);

class Connections {
 public:
  // One connection. Its stream is touched only on its own strand; the other
  // fields only under the lock of Connections.
  struct Conn {
    boost::asio::any_io_executor strand;
    std::string client;
    boost::beast::tcp_stream* stream = nullptr;  // null once the session has ended
    Phase phase = Phase::Handshake;
    std::chrono::steady_clock::time_point since;
    std::optional<std::chrono::steady_clock::time_point> last_request;
    bool evicted = false;
    std::list<std::shared_ptr<Conn>>::iterator pos;  // in all_
  };

  // The check for a burst's end runs on `loop`, which must not run any more
  // when this is destroyed.
  Connections(const ServeLimits& limits, boost::asio::any_io_executor loop)
      : limits_(limits), quiet_check_(std::move(loop)) {}

  // A new connection from `client`, or null when it must be closed at once.
  // A client at its share makes room among its own keep-alive connections
  // (the one that has waited longest, however recently it asked); when all
  // are taken, everyone's are chosen from as ChooseToEvict does.
  std::shared_ptr<Conn> Admit(std::string client, boost::asio::any_io_executor strand);

  // The connection has entered `phase`; false when it was given away
  // meanwhile, and the session is to end.
  bool Enter(const std::shared_ptr<Conn>& conn, Phase phase);

  // The client has closed the connection while its session still ends a
  // reply (an event stream waits for its next piece): its place is free at
  // once, as if given away.
  void Release(const std::shared_ptr<Conn>& conn);

  // The session has ended.
  void Leave(const std::shared_ptr<Conn>& conn);

 private:
  void ScheduleQuietCheck(BurstEnd::Clock::time_point at);  // with mu_ held
  void QuietCheck();

  // Bursts below this leave too little behind to be worth giving back.
  static constexpr std::size_t kTrimAbove = 8;
  static constexpr std::chrono::seconds kQuiet{3};
  const ServeLimits& limits_;
  std::mutex mu_;
  // Chooses among `all_` (only `client`'s keep-alive ones when given) and
  // gives the choice away; false when none may go. With mu_ held.
  bool Evict(const std::string* client, std::chrono::steady_clock::time_point now);

  struct Held {
    std::size_t count = 0;     // admitted and not yet ended
    std::size_t evicting = 0;  // of these, given away
  };
  std::unordered_map<std::string, Held> per_client_;
  std::list<std::shared_ptr<Conn>> all_;  // every connection not given away
  std::size_t total_ = 0;
  std::size_t evicting_ = 0;  // given away, not yet ended
  BurstEnd burst_{kQuiet, kTrimAbove};
  boost::asio::steady_timer quiet_check_;  // pending while burst_ has a check due
};

}  // namespace kestrava::web::https
