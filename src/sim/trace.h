// The files the rig writes as it runs, for tests and benchmarks: one line
// per pin change ("ms pin level angle") or per conversion started
// ("ms angle"). Each line is one unbuffered write, so that the file is
// complete however the process ends; writing one is safe in a signal handler.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace kestrava::sim {

class TraceFile {
 public:
  // No file: every line is dropped.
  TraceFile() = default;
  // Appends to `path`; a file that cannot be opened is logged, and its lines
  // are dropped.
  explicit TraceFile(const std::string& path);

  bool open() const { return fd_.ok(); }
  void PinChange(double ms, std::uint8_t pin, bool high, double angle) const;
  void Conversion(double ms, double angle) const;

 private:
  void Append(const char* line, std::size_t n) const;

  Fd fd_;
};

}  // namespace kestrava::sim
