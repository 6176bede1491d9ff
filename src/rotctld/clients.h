// Who holds the rotctld connections: a count per client address and in
// total, and when each connection last heard from its client. Plain
// bookkeeping, no I/O; the listener asks it at each accept and tells it of
// each line and each end.
//
// One address may hold only a few connections, so that one client cannot
// lock the others out. A connection beyond that limit takes the place of
// the longest-idle connection of its own address (a client that reconnects
// after its network dropped leaves its old connections behind, silent).
// When all connections are taken, a new one from an address holding fewer
// than the address holding the most takes the place of that address's
// longest-idle connection; from any other address it is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrava::rotctld {

class Clients {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  Clients(std::size_t total, std::size_t per_client) : total_(total), per_client_(per_client) {}

  struct Admission {
    std::optional<Id> id;     // none: refused, close it at once
    std::optional<Id> evict;  // a connection to close for it, already off the books
  };
  Admission Admit(const std::string& client, Clock::time_point now);
  // The connection heard from its client.
  void Heard(Id id, Clock::time_point now);
  // The connection has ended (or was evicted: then nothing changes).
  void Leave(Id id);

  std::size_t Count() const { return conns_.size(); }
  std::size_t CountOf(const std::string& client) const;

 private:
  struct Conn {
    std::string client;
    Clock::time_point heard;
  };
  // The longest-idle connection of `client`.
  std::optional<Id> Idlest(const std::string& client) const;

  const std::size_t total_;
  const std::size_t per_client_;
  Id next_ = 1;
  std::map<Id, Conn> conns_;
};

}  // namespace kestrava::rotctld
