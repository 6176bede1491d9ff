// The networks the board's interfaces are on.
#pragma once

#include <string>
#include <vector>

namespace kestrava {

// Each up interface's network as "address/prefix length" with the host
// bits cleared ("192.168.1.0/24", "fe80::/64"), loopback included; empty
// when the interfaces cannot be listed.
std::vector<std::string> LocalNetworks();

}  // namespace kestrava
