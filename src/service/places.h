// Who holds a front end's connections: a place per connection, a count per
// client address and in total, and what each connection is doing. One
// address may hold only a few places, so that it cannot lock the others
// out; when a limit is reached, a newcomer takes the place of the
// connection that does the service least good, or is refused. One policy
// for every front end (HTTPS, rotctld, GS-232, the event streams):
//
//  1. A connection whose client has hung up holds no place: it is given
//     away as soon as a place is needed (its own session may be busy
//     answering and not read its end for a while).
//  2. At its address's limit, a newcomer takes the place of its own
//     address's longest-idle connection (one waiting for its next request),
//     or is refused.
//  3. When every place is taken, each active address (one holding a place,
//     and the newcomer's) has a fair share: the places ÷ the active
//     addresses, at least 2. A newcomer whose address holds its share
//     already competes only with its own connections, as in 2. Any other
//     newcomer takes, in this order:
//       a. a connection nobody uses: neither being answered nor sent a
//          complete request within `recent` (the longest-idle one first,
//          then of the address holding the most the one longest unfinished:
//          a handshake, header or body that never ends);
//       b. where clients simply open a new connection when an idle one is
//          closed (browsers), the idlest connection of the address holding
//          the most above its share, however recently it was used: recent
//          use protects a connection only within its address's fair share.
//     Otherwise it is refused.
//
// A connection being answered never gives way while its client is there.
// Where clients do not open a new connection when one is closed (Hamlib's
// rotctld and GS-232 clients give up with an error), a connection that sent
// a request within `recent` never gives way, not even to its own address.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrava::service {

using PlaceClock = std::chrono::steady_clock;

// What a connection is doing.
enum class Activity {
  Opening,    // accepted, nothing complete yet (a TLS handshake)
  Reading,    // a request is being read
  Answering,  // a complete request is being answered
  Idle,       // waiting for its next request
};

struct PlaceLimits {
  std::size_t total = 256;                                // places in all
  std::size_t per_address = 12;                           // places one address may hold
  PlaceClock::duration recent{std::chrono::seconds(10)};  // a request this recent: in use
  // Clients open a new connection by themselves when an idle one is closed
  // (browsers, a page's event stream): recent use then protects only within
  // the address's fair share, and never against the address's own
  // newcomers.
  bool reconnects = true;
};

// One connection as the choice sees it.
struct Candidate {
  Activity activity = Activity::Opening;
  // When it entered the activity; for a body, when its request began.
  PlaceClock::time_point since;
  // When it last sent a complete request, if ever.
  std::optional<PlaceClock::time_point> last_request;
  std::size_t address = 0;  // connections of one address have the same number
  bool hung_up = false;     // its client has gone
};

struct Verdict {
  bool admit = false;
  // Indexes of connections to give away: every hung-up one, and at most
  // one other.
  std::vector<std::size_t> evict;
  // Refused (or made room) among its own address's connections only.
  bool own = false;
};

// The policy above for a newcomer from `newcomer` (an address number, which
// may hold nothing yet) while `held` hold their places.
Verdict MakeRoom(const std::vector<Candidate>& held, std::size_t newcomer,
                 PlaceClock::time_point now, const PlaceLimits& limits);

class Places;

// One admitted connection.
class Place {
 public:
  const std::string& address() const { return address_; }

  // Ends the connection when its place is given away: called on the
  // connection's strand. Set before the session starts or on its strand,
  // and cleared there when the session ends.
  std::function<void()> give_way;

 private:
  friend class Places;
  std::string address_;
  boost::asio::any_io_executor strand_;
  int fd_ = -1;  // for the hang-up check; -1: none
  // Guarded by the mutex of Places.
  Activity activity_ = Activity::Opening;
  PlaceClock::time_point since_;
  std::optional<PlaceClock::time_point> last_request_;
  bool given_away_ = false;
  std::list<std::shared_ptr<Place>>::iterator pos_;  // in Places::held_
};

class Places {
 public:
  explicit Places(PlaceLimits limits) : limits_(limits) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  struct Admission {
    std::shared_ptr<Place> place;  // null: refused, close it at once
    bool own = false;              // refused, or made room, among its own address's
    // The address whose connection (not a hung-up one) gave way, if any.
    std::optional<std::string> made_room_from;
  };
  // A new connection from `address` in `activity` (Answering: its request
  // came with it): `fd` is its socket's (-1
  // for none), whose end is checked when a place is needed; `strand` runs
  // its `give_way`. Gives away what makes room, on those connections'
  // strands.
  Admission Admit(std::string address, Activity activity, int fd,
                  boost::asio::any_io_executor strand);

  // The connection has entered `activity` (Answering: it sent a complete
  // request now); false when its place was given away meanwhile, and the
  // session is to end.
  bool Enter(Place& place, Activity activity);
  // As Enter, but a body keeps the time its request began.
  bool Continue(Place& place, Activity activity);

  // Its client has gone while the session still finishes something: the
  // place is free at once, as if given away.
  void Release(Place& place);

  // The session has ended.
  void Leave(Place& place);

  std::size_t Count() const;
  std::size_t CountOf(const std::string& address) const;
  const PlaceLimits& limits() const { return limits_; }

 private:
  bool Set(Place& place, Activity activity, bool restart);
  void Drop(Place& place);  // with mu_ held

  const PlaceLimits limits_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Place>> held_;                    // every place not given away
  std::unordered_map<std::string, std::size_t> per_address_;  // of held_
};

}  // namespace kestrava::service
