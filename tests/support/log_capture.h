// The process's log (standard error) caught in a file while a LogCapture
// lives, readable at any moment: a test can wait for a line that a task of
// the code under test writes, and then compare everything logged so far.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kestrava::testing {

class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/kestrava-log-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) std::abort();
    unlink(path);
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~LogCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The whole lines logged so far, from line `from` on, each without its
  // "YYYY/MM/DD HH:MM:SS " prefix (which is checked on the way).
  std::vector<std::string> Lines(std::size_t from = 0) const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = text.substr(start, end - start);
      EXPECT_TRUE(line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                  line[13] == ':' && line[16] == ':' && line[19] == ' ')
          << line;
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    if (from >= lines.size()) return {};
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }

  // The number of lines so far: a mark for Lines(from).
  std::size_t Mark() const { return Lines().size(); }

  // Waits until `line` has been logged `count` times since `from`; false
  // after `limit`, a bound against a hang only.
  bool WaitFor(const std::string& line, std::size_t count = 1, std::size_t from = 0,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto lines = Lines(from);
      if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count) {
        return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace kestrava::testing
