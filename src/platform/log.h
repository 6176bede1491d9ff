// The one log of the process: standard error, each line
// "YYYY/MM/DD HH:MM:SS message" in local time, written whole so that lines of
// concurrent tasks never mix. A line feed is appended unless the message ends
// with one.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestrava::log {

void Line(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, flushes and ends the process with status 1 at once:
// nothing is closed or unwound.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Flushes standard error and standard output; called before _Exit.
void Flush();

// How much of an outside text a log line shows.
inline constexpr std::size_t kMaxUntrusted = 256;

// A text from outside (a request, a peer) fit for a log line: control
// characters (C0, DEL, C1), line and paragraph separators, bidirectional
// overrides, backslashes and bytes that are not valid UTF-8 are escaped (\n,
// \x00, \u0085, \\), and after kMaxUntrusted bytes of the original the
// rest is cut, marked with "…" and the full length. No request can so forge
// a line or flood the log with one.
std::string Untrusted(std::string_view text);

}  // namespace kestrava::log
