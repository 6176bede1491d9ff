/*
 * Finds host addresses and TCP ports in the text of the system's hosts and services files. The two
 * Lookup functions read a whole file into a string and pass it to a parser that works on text
 * alone. Both parsers run on ForEachLine, which hands each line's words to a callback. Those words
 * are views into the text, so results are copied out while it still exists.
 */
#include "platform/hosts.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace kestrava {
namespace {

// The words of each line before a '#', blank-separated.
template <typename F>
void ForEachLine(std::string_view text, F&& on_words) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (!words.empty()) on_words(words);
  }
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::string> HostsFileAddresses(std::string_view hosts_text, std::string_view name) {
  std::vector<std::string> addresses;
  ForEachLine(hosts_text, [&](const std::vector<std::string_view>& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (SameIgnoringCase(words[i], name)) {
        addresses.emplace_back(words[0]);
        // Leaves this line only: a name repeated on it adds the address once, and later lines can
        // add more.
        return;
      }
    }
  });
  return addresses;
}

std::optional<unsigned short> ServicesFilePort(std::string_view services_text,
                                               std::string_view name) {
  std::optional<unsigned short> port;
  ForEachLine(services_text, [&](const std::vector<std::string_view>& words) {
    // "https  443/tcp  [aliases...]"
    if (port || words.size() < 2) return;
    const std::string_view entry = words[1];
    const std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos || entry.substr(slash + 1) != "tcp") return;
    // Unlike host names, service names must match in case. Aliases start at the third word, after
    // the port entry.
    bool named = words[0] == name;
    for (std::size_t i = 2; i < words.size() && !named; ++i) named = words[i] == name;
    if (!named) return;
    unsigned value = 0;
    const char* first = entry.data();
    const char* last = entry.data() + slash;
    auto [end, ec] = std::from_chars(first, last, value);
    // For "80x/tcp" the parse stops at the x, before the slash, so the entry is skipped and a
    // later line may still supply the port.
    if (ec == std::errc() && end == last && value <= 65535) {
      port = static_cast<unsigned short>(value);
    }
  });
  return port;
}

std::vector<std::string> LookupHost(std::string_view name) {
  std::vector<std::string> addresses = HostsFileAddresses(ReadWholeFile("/etc/hosts"), name);
  // The fallback applies only when the file gives no address, so an entry for localhost there
  // takes precedence.
  if (addresses.empty() && SameIgnoringCase(name, "localhost")) addresses.push_back("127.0.0.1");
  return addresses;
}

std::optional<unsigned short> LookupTcpService(std::string_view name) {
  return ServicesFilePort(ReadWholeFile("/etc/services"), name);
}

}  // namespace kestrava
