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

namespace {

service::PlaceLimits PlaceLimitsOf(const ServeLimits& limits) {
  return {.total = limits.max_connections,
          .per_address = limits.max_per_client,
          .recent = limits.recent_request,
          .reconnects = true};
}

service::Activity ActivityOf(Phase p) {
  switch (p) {
    case Phase::Handshake:
      return service::Activity::Opening;
    case Phase::Header:
    case Phase::Body:
      return service::Activity::Reading;
    case Phase::Handling:
      return service::Activity::Answering;
    case Phase::Idle:
      break;
  }
  return service::Activity::Idle;
}

}  // namespace

Connections::Connections(const ServeLimits& limits, asio::any_io_executor loop)
    : places_(PlaceLimitsOf(limits)), quiet_check_(std::move(loop)) {}

std::shared_ptr<Connections::Conn> Connections::Opened(std::shared_ptr<service::Place> place) {
  auto conn = std::make_shared<Conn>();
  conn->client = place->address();
  conn->place = std::move(place);
  // Called on the connection's strand, where the session sets and clears
  // the stream.
  conn->place->give_way = [weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock(); c && c->stream) c->stream->cancel();
  };
  std::lock_guard lock(mu_);
  burst_.Rose(++open_);
  return conn;
}

bool Connections::Enter(const std::shared_ptr<Conn>& conn, Phase phase) {
  // A body belongs to the request its header began.
  if (phase == Phase::Body) return places_.Continue(*conn->place, ActivityOf(phase));
  return places_.Enter(*conn->place, ActivityOf(phase));
}

void Connections::Release(const std::shared_ptr<Conn>& conn) {
  places_.Release(*conn->place);
}

void Connections::Leave(const std::shared_ptr<Conn>& conn) {
  conn->place->give_way = nullptr;
  places_.Leave(*conn->place);
  const auto now = BurstEnd::Clock::now();
  std::lock_guard lock(mu_);
  if (auto due = burst_.Fell(--open_, now)) ScheduleQuietCheck(*due);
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
    const BurstEnd::Verdict v = burst_.Check(open_, BurstEnd::Clock::now());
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
