// Names in a listen address, looked up in /etc/hosts and /etc/services
// directly rather than through the C library's name service switch: the
// armhf program is linked statically, and a static program cannot load the
// board's name service modules safely (they belong to the board's C library,
// not to the one linked in).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava {

// The addresses that a hosts file gives a name (host names compare without
// regard to case), in the order of the file. Comments and malformed lines are
// skipped.
std::vector<std::string> HostsFileAddresses(std::string_view hosts_text, std::string_view name);

// The TCP port that a services file gives a service name or alias.
std::optional<unsigned short> ServicesFilePort(std::string_view services_text,
                                               std::string_view name);

// The same over the system's files; a file that cannot be read names nothing.
// "localhost" is the loopback address even where /etc/hosts lacks it.
std::vector<std::string> LookupHost(std::string_view name);
std::optional<unsigned short> LookupTcpService(std::string_view name);

}  // namespace kestrava
