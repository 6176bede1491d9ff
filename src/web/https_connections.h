// Who holds the HTTPS connections: a count per client and in total, and the
// keep-alive connections that wait for their next request, longest waiting
// first. One client may hold only a share of the connections, so that it
// cannot lock the others out; when all are taken, the connection that has
// waited longest for a request gives way to the new one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/http.h"

namespace kestrava::web::https {

class Connections {
 public:
  // One connection. Its stream is touched only on its own strand.
  struct Conn {
    boost::asio::any_io_executor strand;
    std::string client;
    boost::beast::tcp_stream* stream = nullptr;  // null once the session has ended
    bool waiting = false;                        // in the idle list
    bool evicted = false;
    std::list<std::shared_ptr<Conn>>::iterator idle_pos;
  };

  explicit Connections(const ServeLimits& limits) : limits_(limits) {}

  // A new connection from `client`, or null when it must be closed at once.
  std::shared_ptr<Conn> Admit(std::string client, boost::asio::any_io_executor strand);

  // The connection waits for its next request.
  void Waiting(const std::shared_ptr<Conn>& conn);

  // A request has begun; false when the connection was given away meanwhile.
  bool Busy(const std::shared_ptr<Conn>& conn);

  void Leave(const std::shared_ptr<Conn>& conn);

 private:
  static constexpr std::size_t kTrimAbove = 8;
  const ServeLimits& limits_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> per_client_;
  std::list<std::shared_ptr<Conn>> idle_;
  std::size_t total_ = 0;
  std::size_t evicting_ = 0;  // given away, not yet ended
  std::size_t high_water_ = 0;
};

}  // namespace kestrava::web::https
