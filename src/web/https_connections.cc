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

std::shared_ptr<Connections::Conn> Connections::Admit(std::string client,
                                                      asio::any_io_executor strand) {
  std::lock_guard lock(mu_);
  std::size_t& mine = per_client_[client];
  if (mine >= limits_.max_per_client) {
    if (mine == 0) per_client_.erase(client);
    return nullptr;
  }
  if (total_ - evicting_ >= limits_.max_connections) {
    if (idle_.empty()) {
      if (mine == 0) per_client_.erase(client);
      return nullptr;
    }
    std::shared_ptr<Conn> oldest = idle_.front();
    idle_.pop_front();
    oldest->waiting = false;
    oldest->evicted = true;
    ++evicting_;
    asio::post(oldest->strand, [oldest] {
      if (oldest->stream) oldest->stream->cancel();
    });
  }
  ++mine;
  ++total_;
  burst_.Rose(total_);
  auto conn = std::make_shared<Conn>();
  conn->strand = std::move(strand);
  conn->client = std::move(client);
  return conn;
}

void Connections::Waiting(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  if (conn->evicted) return;
  conn->idle_pos = idle_.insert(idle_.end(), conn);
  conn->waiting = true;
}

bool Connections::Busy(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  if (conn->waiting) {
    idle_.erase(conn->idle_pos);
    conn->waiting = false;
  }
  return !conn->evicted;
}

void Connections::Leave(const std::shared_ptr<Conn>& conn) {
  const auto now = BurstEnd::Clock::now();
  std::lock_guard lock(mu_);
  if (conn->waiting) idle_.erase(conn->idle_pos);
  conn->waiting = false;
  if (conn->evicted) --evicting_;
  if (auto it = per_client_.find(conn->client); it != per_client_.end() && --it->second == 0) {
    per_client_.erase(it);
  }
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
