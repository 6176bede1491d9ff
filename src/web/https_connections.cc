#include "web/https_connections.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

namespace kestrava::web {

namespace asio = boost::asio;

namespace https {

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
  high_water_ = std::max(high_water_, total_);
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
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    if (conn->waiting) idle_.erase(conn->idle_pos);
    conn->waiting = false;
    if (conn->evicted) --evicting_;
    if (auto it = per_client_.find(conn->client); it != per_client_.end() && --it->second == 0) {
      per_client_.erase(it);
    }
    --total_;
    // A burst has mostly gone: what its connections took is free again,
    // but the allocator keeps it unless asked. Halving steps keep this to
    // a few calls per burst.
    if (high_water_ >= kTrimAbove && total_ * 2 <= high_water_) {
      high_water_ = total_;
      trim = true;
    }
  }
  if (trim) ::malloc_trim(0);
}

}  // namespace https

std::string ClientGroup(std::string_view ip) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return std::string(ip);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::make_address_v6(bytes).to_string() + "/64";
}

}  // namespace kestrava::web
