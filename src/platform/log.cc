#include "platform/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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

}  // namespace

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
