#include "rotctld/clients.h"

#include <unordered_map>

namespace kestrava::rotctld {

std::size_t Clients::CountOf(const std::string& client) const {
  std::size_t n = 0;
  for (const auto& [id, c] : conns_) n += c.client == client;
  return n;
}

std::optional<Clients::Id> Clients::Idlest(const std::string& client) const {
  std::optional<Id> best;
  Clock::time_point heard;
  for (const auto& [id, c] : conns_) {
    // Ids grow, so on equal times the older connection goes first.
    if (c.client == client && (!best || c.heard < heard)) {
      best = id;
      heard = c.heard;
    }
  }
  return best;
}

Clients::Admission Clients::Admit(const std::string& client, Clock::time_point now) {
  Admission a;
  if (per_client_ == 0 || total_ == 0) return a;
  std::optional<Id> evict;
  if (conns_.size() < total_) {
    if (CountOf(client) >= per_client_) evict = Idlest(client);
  } else {
    // The address holding the most; on a tie the one whose idlest
    // connection has waited longest.
    std::unordered_map<std::string, std::size_t> held;
    for (const auto& [id, c] : conns_) ++held[c.client];
    const std::size_t mine = held[client];
    std::optional<Id> candidate;
    std::size_t most = 0;
    for (const auto& [other, n] : held) {
      if (n <= mine || n < most) continue;
      const std::optional<Id> idlest = Idlest(other);
      if (n > most || (candidate && conns_.at(*idlest).heard < conns_.at(*candidate).heard)) {
        most = n;
        candidate = idlest;
      }
    }
    if (!candidate) return a;  // nobody holds more than this address: refused
    evict = candidate;
  }
  if (evict) {
    conns_.erase(*evict);
    a.evict = evict;
  }
  const Id id = next_++;
  conns_.emplace(id, Conn{client, now});
  a.id = id;
  return a;
}

void Clients::Heard(Id id, Clock::time_point now) {
  if (auto it = conns_.find(id); it != conns_.end()) it->second.heard = now;
}

void Clients::Leave(Id id) {
  conns_.erase(id);
}

}  // namespace kestrava::rotctld
