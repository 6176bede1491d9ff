/*
 * Decides whether a sender's address lies in one of a list of networks. Text becomes networks
 * through ReadNet, either strictly in Parse, where one bad entry fails the whole list, or
 * leniently in Of. Stored and tested addresses both pass through Plain, so an IPv4 sender matches
 * its network even when a dual-stack socket delivers it IPv4-mapped.
 */
#include "udp/allow.h"

#include <charconv>

namespace kestrava::udp {
namespace {

namespace ip = boost::asio::ip;

ip::address Plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares the first `prefix` bits, the highest bit of a byte first: bit 10 is byte 1, mask 0x20.
// A prefix of 0 matches any address; one above 8 * N would read past the arrays, which ReadNet's
// range check prevents.
template <std::size_t N>
bool SamePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8, mask = 0x80 >> (bit % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<AllowList::Net> AllowList::ReadNet(std::string_view text) {
  text = Trim(text);
  const std::size_t slash = text.find('/');
  boost::system::error_code ec;
  Net n;
  n.addr = Plain(ip::make_address(std::string(text.substr(0, slash)), ec));
  if (ec) return std::nullopt;
  const int bits = n.addr.is_v4() ? 32 : 128;
  n.prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    const auto [end, err] = std::from_chars(len.data(), len.data() + len.size(), n.prefix);
    // from_chars stops at the first character that is no digit, so "24x" is caught only by
    // comparing `end`.
    if (len.empty() || err != std::errc() || end != len.data() + len.size() || n.prefix < 0 ||
        n.prefix > bits)
      return std::nullopt;
  }
  return n;
}

std::optional<AllowList> AllowList::Parse(std::string_view list, std::string* why) {
  AllowList out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const std::optional<Net> n = ReadNet(item);
    if (!n) {
      if (why) *why = "not a network or address: \"" + std::string(Trim(item)) + "\"";
      return std::nullopt;
    }
    out.nets_.push_back(*n);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (out.nets_.empty()) {
    if (why) *why = "no network";
    return std::nullopt;
  }
  return out;
}

AllowList AllowList::Of(const std::vector<std::string>& networks) {
  AllowList out;
  // Unreadable entries are left out, so the list may end up empty, and an empty list allows
  // nobody.
  for (const std::string& text : networks)
    if (std::optional<Net> n = ReadNet(text)) out.nets_.push_back(*n);
  return out;
}

bool AllowList::Allows(const ip::address& addr) const {
  const ip::address a = Plain(addr);
  for (const Net& n : nets_) {
    // Also keeps to_v4() and to_v6() below from throwing on an address of the other family.
    if (a.is_v4() != n.addr.is_v4()) continue;
    if (a.is_v4() ? SamePrefix(a.to_v4().to_bytes(), n.addr.to_v4().to_bytes(), n.prefix)
                  : SamePrefix(a.to_v6().to_bytes(), n.addr.to_v6().to_bytes(), n.prefix))
      return true;
  }
  return false;
}

std::string AllowList::Text() const {
  std::string out;
  for (const Net& n : nets_) {
    if (!out.empty()) out += ", ";
    out += n.addr.to_string() + "/" + std::to_string(n.prefix);
  }
  return out;
}

}  // namespace kestrava::udp
