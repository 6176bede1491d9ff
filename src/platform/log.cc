#include "platform/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/utf8.h"

namespace kestrava::log {
namespace {

spdlog::logger& Logger() {
  // Built on first use and never destroyed: tasks may log until _Exit.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("kestrava", std::move(sink));
    l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

// Characters that would start a new line or reorder the rest of it when shown.
bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Untrusted(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxUntrusted) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [len, cp] = utf8::Decode(text.substr(i));
    // A character is shown whole or not at all.
    if (i + std::max<std::size_t>(len, 1) > kMaxUntrusted) break;
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (!IsControl(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  if (i < text.size()) out += fmt::format("… ({} Bytes)", text.size());
  return out;
}

void Line(std::string_view message) {
  // spdlog always appends the line feed, so one at the end of the message is
  // the one the line ends with.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  Logger().info(message);
}

void Fatal(std::string_view message) {
  Line(message);
  Flush();
  std::_Exit(1);
}

void Flush() {
  Logger().flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace kestrava::log
