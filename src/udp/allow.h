// The networks from which UDP messages are taken: UDP has no connection to
// limit, and a datagram's sender is easily forged from afar, so only the
// networks the operator names (or, by default, the board's own) may turn
// the mast.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava::udp {

class AllowList {
 public:
  // A comma-separated list of networks ("192.168.1.0/24") and single
  // addresses ("10.0.0.5", "2001:db8::1"), blanks allowed around the
  // commas; `why` says what is wrong when it cannot be read.
  static std::optional<AllowList> Parse(std::string_view list, std::string* why = nullptr);
  // The same from a list of networks (LocalNetworks()).
  static AllowList Of(const std::vector<std::string>& networks);

  // An IPv4 address may come IPv4-mapped.
  bool Allows(const boost::asio::ip::address& addr) const;
  bool empty() const { return nets_.empty(); }
  std::string Text() const;  // "192.168.1.0/24, ::1/128"

 private:
  struct Net {
    boost::asio::ip::address addr;
    int prefix = 0;
  };
  static std::optional<Net> ReadNet(std::string_view text);
  std::vector<Net> nets_;
};

}  // namespace kestrava::udp
