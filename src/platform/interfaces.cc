/*
 * Walks the system's interface list and turns IPv4 and IPv6 addresses of up interfaces into
 * networks by clearing their host bits. The list is freed once, after the loop, when the results
 * are already copied into strings.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace kestrava {
namespace {

int PrefixLength(const unsigned char* mask, int bytes) {
  int n = 0;
  for (int i = 0; i < bytes; ++i)
    for (int bit = 7; bit >= 0; --bit) {
      if (!(mask[i] & (1 << bit))) return n;
      ++n;
    }
  return n;
}

}  // namespace

std::vector<std::string> LocalNetworks() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries can lack an address or a netmask, so both pointers are checked before the casts
    // below read through them.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      const in_addr m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
      a.s_addr &= m.s_addr;
      inet_ntop(AF_INET, &a, text, sizeof text);
      // Two addresses on one network give two equal entries.
      out.push_back(std::string(text) + "/" +
                    std::to_string(PrefixLength(reinterpret_cast<const unsigned char*>(&m), 4)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      in6_addr a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      const in6_addr m = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr;
      for (int b = 0; b < 16; ++b) a.s6_addr[b] &= m.s6_addr[b];
      inet_ntop(AF_INET6, &a, text, sizeof text);
      out.push_back(std::string(text) + "/" + std::to_string(PrefixLength(m.s6_addr, 16)));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kestrava
