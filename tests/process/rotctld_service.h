// The real service on the simulated rig with its rotctld port open, and a
// TCP client that talks to that port the way the ham-radio programs do.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/version.h"
#include "support/process.h"

namespace kestrava::testing {

using Clock = std::chrono::steady_clock;

// What `_` answers before the build's own text: the placeholder of a
// development build, or a release's version and date.
inline std::string InfoPrefix() {
  if (std::string(app::kBuildDate) == "BuildDate") return "Kestrava aktueller Arbeitsstand vom ";
  return std::string("Kestrava ") + app::kBuildVersion + " vom " + app::kBuildDate;
}

// One TCP client connection to 127.0.0.1.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One recv (as Gpredict reads a reply); "" at the timeout or the end.
  std::string RecvOnce(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return "";
    }
    return std::string(buf, n);
  }
  // Reads until `want` bytes came, the peer closed, or the timeout.
  std::string Read(size_t want, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.size() < want && !closed_ && Clock::now() < deadline) {
      pending_ += RecvOnce(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - Clock::now(), Clock::duration(1ms))));
    }
    std::string out = pending_.substr(0, want);
    pending_.erase(0, want);
    return out;
  }
  // Reads up to and including `end`.
  std::string ReadUntil(std::string_view end, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.find(end) == std::string::npos && !closed_ && Clock::now() < deadline) {
      pending_ += RecvOnce(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - Clock::now(), Clock::duration(1ms))));
    }
    const size_t at = pending_.find(end);
    const size_t n = at == std::string::npos ? pending_.size() : at + end.size();
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // `n` replies or lines in the order they came, each ending in `end`.
  std::string ReadEach(int n, std::string_view end = "\n",
                       std::chrono::milliseconds timeout = 10s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += ReadUntil(end, timeout);
    return out;
  }
  // True once the peer has closed (or reset) the connection.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      if (recv(fd_, buf, sizeof buf, 0) <= 0) closed_ = true;
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// The angle from a plain "p" reply ("123.40\n0.00\n").
inline double AngleOf(const std::string& reply) {
  double az = NAN, el = NAN;
  if (std::sscanf(reply.c_str(), "%lf\n%lf\n", &az, &el) != 2) return NAN;
  return az;
}

class Rotctld : public ::testing::Test {
 protected:
  // `calibration`: the file's text instead of the shared fixture's valid
  // one ("": no file).
  void Start(double angle, std::map<std::string, std::string> env = {},
             std::vector<std::string> args = {},
             std::optional<std::string> calibration = std::nullopt) {
    if (calibration) {
      PrepareServiceDir(dir_, *calibration);
    } else {
      PrepareServiceDir(dir_);
    }
    env["KESTRAVA_SIM_ANGLE"] = fmt::format("{}", angle);
    env.try_emplace("KESTRAVA_SIM_SPEED", "24");
    env["KESTRAVA_SIM_TRACE"] = (dir_ / "trace").string();
    // The rotctld port may be taken between FreePort and the bind.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> all = {"-rotctld", fmt::format("127.0.0.1:{}", port_)};
      all.insert(all.end(), args.begin(), args.end());
      service_ = StartService(dir_, env, all);
      if (service_.port != 0 && service_.proc->Running()) break;
    }
    ASSERT_TRUE(service_.proc->WaitForStderr(
        fmt::format("📡 rotctld-Schnittstelle auf 127.0.0.1:{}\n", port_)))
        << Log();
  }
  std::string Log() { return service_.proc->Stderr(); }
  bool WaitLog(std::string_view text, std::chrono::milliseconds t = 30s, int count = 1) {
    return service_.proc->WaitForStderr(text, t, count);
  }
  // Waits until the log holds `text` after the `nth` line holding `after`.
  bool WaitAfter(std::string_view text, std::string_view after, int nth = 1,
                 std::chrono::milliseconds t = 30s) {
    return WaitUntil(
        [&] {
          const std::string log = Log();
          std::size_t at = std::string::npos;
          for (int i = 0; i < nth; ++i) {
            at = log.find(after, at == std::string::npos ? 0 : at + 1);
            if (at == std::string::npos) return false;
          }
          return log.find(text, at) != std::string::npos;
        },
        t);
  }
  // One command on a connection of its own; the whole reply.
  std::string Ask(std::string_view command, size_t reply_size) {
    Client c(port_);
    c.Send(command);
    return c.Read(reply_size);
  }
  double Angle() { return AngleOf(AskAngle()); }
  std::string AskAngle() {
    Client c(port_);
    c.Send("p\n");
    return c.ReadEach(2);
  }
  // Waits until the motor stands by the service's own record (MotorStands;
  // the simulated mast stands with it); the mast's angle then, from a
  // conversion made after (the page's /angle reads afresh, where "p" may
  // answer with a reading of the last 100 ms).
  double SettledAngle() {
    EXPECT_TRUE(WaitUntil([&] { return MotorStands(Log(), dir_ / "trace"); }, 60s)) << Log();
    const std::string body = Curl(service_.port, "/angle").body;
    const std::size_t at = body.find("\"angle\":");
    if (at == std::string::npos) {
      ADD_FAILURE() << body;
      return NAN;
    }
    return std::strtod(body.c_str() + at + 8, nullptr);
  }
  // Waits until the service has arrived at `target` by its own record: its
  // latest "✅ Ziel erreicht bei X°" names a reading within `tol` of it, the
  // move has ended after it and the motor stands. Returns X (NAN at the
  // timeout). How far the mast coasts on from there depends on how promptly
  // the loop's ramp steps run, which a loaded machine delays; the landing
  // itself is checked on simulated time (control_loop_test).
  double ReachAngle(double target, double tol = 2.5, std::chrono::seconds timeout = 60s) {
    double arrived = NAN;
    const bool done = WaitUntil(
        [&] {
          const std::string log = Log();
          arrived = LatestArrival(log);
          return std::fabs(arrived - target) <= tol && MotorStands(log, dir_ / "trace");
        },
        timeout, 50ms);
    EXPECT_TRUE(done) << "last arrival at " << arrived << "\n" << Log();
    return done ? arrived : NAN;
  }
  int CountInLog(std::string_view text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Hamlib's network rotator client; its exit status and output.
  struct Rotctl {
    int status;
    std::string out;
  };
  Rotctl RunRotctl(std::vector<std::string> commands) {
    ProcessOptions o;
    o.args = {"-m", "2", "-r", fmt::format("127.0.0.1:{}", port_)};
    o.args.insert(o.args.end(), commands.begin(), commands.end());
    auto p = Process::Start("/usr/bin/rotctl", o);
    const auto status = p->Wait(30s);
    return {status.value_or(-1), p->Stdout() + p->Stderr()};
  }
  static bool HaveRotctl() { return std::filesystem::exists("/usr/bin/rotctl"); }
  static bool HavePythonHamlib() {
    return std::filesystem::exists("/usr/lib/python3/dist-packages/Hamlib.py");
  }

  // The sockets the service holds open, its listeners and its connections:
  // the service's own count, from its descriptors. A connection its client
  // closed counts until the service has read the end and closed it too.
  int OpenSockets() {
    int n = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", service_.proc->pid()), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code link_ec;
      n += std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:");
    }
    return n;
  }
  // Waits until the service holds at most `n` sockets open.
  bool WaitOpenSockets(int n, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (OpenSockets() > n) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  ScratchDir dir_;
  Service service_;
  int port_ = 0;
};

}  // namespace kestrava::testing
