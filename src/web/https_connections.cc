#include "web/https_connections.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "service/listen.h"

namespace kestrava::web {

namespace asio = boost::asio;

namespace https {

std::optional<BurstEnd::Clock::time_point> BurstEnd::Fell(std::size_t count,
                                                          Clock::time_point now) {
  // Only the step from busy to low counts: the quiet starts there.
  if (peak_ < worth_ || !Low(count) || Low(count + 1)) return std::nullopt;
  low_since_ = now;
  if (pending_) return std::nullopt;  // that check finds the new start
  pending_ = true;
  return now + quiet_;
}

BurstEnd::Verdict BurstEnd::Check(std::size_t count, Clock::time_point now) {
  if (peak_ < worth_ || !Low(count)) {
    // Busy again: its next fall starts the quiet anew.
    pending_ = false;
    return {};
  }
  if (now - low_since_ < quiet_) return {.again = low_since_ + quiet_};
  // What is still open is where the next burst starts from.
  peak_ = count;
  pending_ = false;
  return {.over = true};
}

std::optional<std::size_t> ChooseToEvict(const std::vector<Candidate>& conns,
                                         std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration recent) {
  std::optional<std::size_t> idle, unfinished;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const Candidate& c = conns[i];
    if (c.phase == Phase::Handling || (c.last_request && now - *c.last_request < recent)) continue;
    if (c.phase == Phase::Idle) {
      if (!idle || c.since < conns[*idle].since) idle = i;
      continue;
    }
    if (!unfinished) {
      unfinished = i;
      continue;
    }
    const Candidate& u = conns[*unfinished];
    if (c.client_holds > u.client_holds ||
        (c.client_holds == u.client_holds && c.since < u.since)) {
      unfinished = i;
    }
  }
  return idle ? idle : unfinished;
}

bool Connections::Evict(const std::string* client, std::chrono::steady_clock::time_point now) {
  std::vector<Candidate> candidates;
  std::vector<std::shared_ptr<Conn>*> conns;
  candidates.reserve(all_.size());
  conns.reserve(all_.size());
  for (auto& c : all_) {
    // Among its own, only a keep-alive connection: one still in its
    // handshake, header or body is what a flood from there holds, and
    // taking its place would only make it shake hands anew.
    if (client && (c->client != *client || c->phase != Phase::Idle)) continue;
    const Held& held = per_client_[c->client];
    candidates.push_back({c->phase, c->since, c->last_request, held.count - held.evicting});
    conns.push_back(&c);
  }
  // Among its own, recent use protects nothing: the client only competes
  // with itself (a browser that opens a seventh connection while another
  // one on the same network holds six), and a browser asks anew on a
  // closed keep-alive connection.
  const auto choice =
      ChooseToEvict(candidates, now,
                    client ? std::chrono::steady_clock::duration::zero()
                           : std::chrono::steady_clock::duration(limits_.recent_request));
  if (!choice) return false;
  std::shared_ptr<Conn> gone = *conns[*choice];
  all_.erase(gone->pos);
  gone->evicted = true;
  ++evicting_;
  ++per_client_[gone->client].evicting;
  asio::post(gone->strand, [gone] {
    if (gone->stream) gone->stream->cancel();
  });
  return true;
}

std::shared_ptr<Connections::Conn> Connections::Admit(std::string client,
                                                      asio::any_io_executor strand) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  Held& mine = per_client_[client];
  bool admitted = true;
  if (mine.count - mine.evicting >= limits_.max_per_client) {
    // Its own connections only: one that is at its share takes no one
    // else's place.
    admitted = Evict(&client, now);
  } else if (total_ - evicting_ >= limits_.max_connections) {
    admitted = Evict(nullptr, now);
  }
  if (!admitted) {
    if (mine.count == 0) per_client_.erase(client);
    return nullptr;
  }
  ++mine.count;
  ++total_;
  burst_.Rose(total_);
  auto conn = std::make_shared<Conn>();
  conn->strand = std::move(strand);
  conn->client = std::move(client);
  conn->since = now;
  conn->pos = all_.insert(all_.end(), conn);
  return conn;
}

bool Connections::Enter(const std::shared_ptr<Conn>& conn, Phase phase) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (conn->evicted) return false;
  // A body belongs to the request its header began.
  if (phase != Phase::Body) conn->since = now;
  if (phase == Phase::Handling) conn->last_request = now;
  conn->phase = phase;
  return true;
}

void Connections::Release(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  if (conn->evicted) return;
  all_.erase(conn->pos);
  conn->evicted = true;
  ++evicting_;
  ++per_client_[conn->client].evicting;
}

void Connections::Leave(const std::shared_ptr<Conn>& conn) {
  const auto now = BurstEnd::Clock::now();
  std::lock_guard lock(mu_);
  auto it = per_client_.find(conn->client);
  if (conn->evicted) {
    --evicting_;
    --it->second.evicting;
  } else {
    all_.erase(conn->pos);
  }
  if (--it->second.count == 0) per_client_.erase(it);
  --total_;
  if (auto due = burst_.Fell(total_, now)) ScheduleQuietCheck(*due);
}

void Connections::ScheduleQuietCheck(BurstEnd::Clock::time_point at) {
  quiet_check_.expires_at(at);
  quiet_check_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) QuietCheck();  // else cancelled: this may be gone
  });
}

void Connections::QuietCheck() {
  {
    std::lock_guard lock(mu_);
    const BurstEnd::Verdict v = burst_.Check(total_, BurstEnd::Clock::now());
    if (v.again) ScheduleQuietCheck(*v.again);
    if (!v.over) return;
  }
  // What the burst's connections took is free again, but the allocator
  // keeps it unless asked.
  ::malloc_trim(0);
}

}  // namespace https

std::string ClientGroup(std::string_view ip) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return std::string(ip);
  return service::ClientGroup(addr);
}

}  // namespace kestrava::web
