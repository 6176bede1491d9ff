// A small HTTPS service of its own, served in the test process, and the
// clients that talk to it: curl, openssl s_client (RawTls), plain sockets
// and a blocking TLS client from a chosen loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/await_done.h"
#include "support/process.h"
#include "web/http.h"

namespace kestrava::web {

using namespace std::chrono_literals;
using testing::Curl;
using testing::HttpReply;
using testing::Process;
using testing::ProcessOptions;
using testing::ScratchDir;
using Steady = std::chrono::steady_clock;

// Writing to a peer that has gone (openssl's stdin after the server closed,
// a connection the server dropped) fails instead of ending the test binary.
inline const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Stands in for a slow operation of the rotator core: a handler awaits it
// as it awaits the core (service::AwaitDone) until the test opens it from its
// own thread.
class Gate {
 public:
  // `done` runs once the gate is open: at once, or on the thread that opens it.
  void Enter(std::function<void(bool)> done) {
    std::unique_lock lock(mu_);
    if (open_) {
      lock.unlock();
      done(true);
      return;
    }
    waiting_.push_back(std::move(done));
    cv_.notify_all();
  }
  bool WaitForWaiting(std::size_t n) {
    std::unique_lock lock(mu_);
    // Generous: under an emulator beside a build each handshake takes seconds.
    return cv_.wait_for(lock, 60s, [&] { return waiting_.size() >= n; });
  }
  void Open() {
    std::vector<std::function<void(bool)>> released;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      released.swap(waiting_);
    }
    for (auto& done : released) done(true);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void(bool)>> waiting_;
  bool open_ = false;
};

// A plain TCP connection; closed with the object.
class Socket {
 public:
  // From `from`, a loopback address.
  explicit Socket(int port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True when the peer closed the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto end = Steady::now() + timeout;
    char buf[4096];
    while (Steady::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A TLS client from a chosen loopback address (Linux routes all of
// 127.0.0.0/8 to the loopback device), blocking, with generous timeouts.
class TlsClient {
 public:
  TlsClient(int port, const char* from) {
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // no verification
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return ssl_ != nullptr; }

  // Sends `bytes` as they are, e.g. the start of a request that never ends.
  bool Send(std::string_view bytes) {
    return ssl_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }

  // What the server sends next, or "" when the connection is gone.
  std::string Read() {
    char buf[4096];
    const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : 0;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // One keep-alive GET; its status, or 0 when the connection is gone.
  int Get(std::string_view path) {
    if (!ssl_) return 0;
    const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return 0;
    std::string in;
    char buf[4096];
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t cl = in.find("Content-Length: ");
        const std::size_t len = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        if (in.size() >= end + 4 + len) return std::stoi(in.substr(9, 3));
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

struct TestService {
  int port = 0;
  std::atomic<int> effects{0};
  Gate gate;
  Router router;
};

// The sockets this process holds open: listeners, and both ends of its
// connections (a server's end until it has read the peer's close).
inline int OpenSockets() {
  int n = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    n += std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:");
  }
  return n;
}

// Starts ServeTLS on a free port in a thread of its own; it serves until
// the test binary ends. Returns once the server has closed the connections
// it was probed with, so that a test's limits count only its own.
inline int Serve(const Router& router, const ScratchDir& dir, const ServeLimits& limits) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int before = OpenSockets();
    const int port = testing::FreePort();
    auto result = std::make_shared<std::promise<Error>>();
    auto done = result->get_future();
    std::thread([result, port, crt = (dir / "server.crt").string(),
                 key = (dir / "server.key").string(), &router, limits] {
      result->set_value(ServeTLS("127.0.0.1:" + std::to_string(port), crt, key, router, limits));
    }).detach();
    const auto end = Steady::now() + 10s;
    while (Steady::now() < end) {
      if (done.wait_for(0s) == std::future_status::ready) {
        ADD_FAILURE() << "ServeTLS: " << done.get().Text();  // e.g. the port was taken meanwhile
        break;
      }
      if (Socket(port).connected()) {
        // What is left is the new listener (servers of earlier tests only
        // close connections).
        EXPECT_TRUE(testing::WaitUntil([&] { return OpenSockets() <= before + 1; }, 10s))
            << OpenSockets() - before << " sockets more than before";
        return port;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return 0;
}

// One exchange of raw bytes over TLS; returns what the server sent until it
// closed the connection.
inline std::string RawTls(int port, std::string_view bytes) {
  ProcessOptions o;
  o.args = {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)};
  o.stdin_pipe = true;
  auto p = Process::Start("/usr/bin/openssl", o);
  p->WriteStdin(bytes);
  p->Wait(15s);
  return p->Stdout();
}

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    testing::PrepareServiceDir(*dir_, "");
    dir_->Write("web/static/hello.txt", "hello");
    svc_ = new TestService;
    Router& r = svc_->router;
    TestService* svc = svc_;
    r.Handle("/", StaticFiles(dir_->path() / "web" / "static"));
    r.Handle("/effect", Immediate([svc](ReplyWriter& w, const Request& req) {
               const int n = ++svc->effects;
               WriteJson(w, {{"count", n}, {"method", req.method}, {"q", QueryValue(req, "q")}});
             }));
    r.Handle("/block", [svc](ReplyWriter& w, const Request&) -> boost::asio::awaitable<void> {
      co_await service::AwaitDone<bool>([svc](auto done) { svc->gate.Enter(std::move(done)); });
      w.Write("released");
    });
    r.Handle("/error", Immediate([](ReplyWriter& w, const Request&) {
               w.SetHeader("Content-Length", "5");
               WriteError(w, "Ungültiger Winkel", 400);
             }));
    r.Handle("/empty", Immediate([](ReplyWriter& w, const Request&) { WriteEmpty(w); }));
    r.Handle("/nan", Immediate([](ReplyWriter& w, const Request&) {
               WriteJson(w, {{"angle", NAN}});
             }));
    svc_->port = Serve(svc_->router, *dir_, ServeLimits{});
    ASSERT_NE(svc_->port, 0);
  }
  static void TearDownTestSuite() {
    // The service keeps running until the binary ends; only the files go.
    delete dir_;
    dir_ = nullptr;
  }

  static int port() { return svc_->port; }

  inline static ScratchDir* dir_ = nullptr;
  inline static TestService* svc_ = nullptr;
};

}  // namespace kestrava::web
