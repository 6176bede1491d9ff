// The HTTPS transport with real TLS clients (curl and openssl s_client)
// against a small service of its own, served in this process.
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
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/process.h"
#include "web/http.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::HttpReply;
using testing::Process;
using testing::ProcessOptions;
using testing::ScratchDir;
using Steady = std::chrono::steady_clock;

// Writing to a peer that has gone (openssl's stdin after the server closed,
// a connection the server dropped) fails instead of ending the test binary.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value itself says nothing; initialising the constant is what runs the signal call, before
  // the tests start.
  return true;
}();

// A handler that waits until the test lets it go.
class Gate {
 public:
  // Runs on the server's thread and holds it. The wait ends when the gate opens or after 20 s,
  // whichever is first, and the handler goes on either way, so a test that stops early does not
  // leave the thread stuck.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Handlers and the test share one condition variable: this wakes WaitForWaiting to count
    // again, while handlers already waiting find open_ still false and sleep on.
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return open_; });
    --waiting_;
  }
  // True once at least n handlers are inside Wait at the same time, false if that has not happened
  // after 10 s.
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards waiting_ and open_; both are read and written only with it held.
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  // Never goes back to false: once a test has opened the gate, later calls of Wait on the same
  // object return at once.
  bool open_ = false;
};

// A plain TCP connection; closed with the object.
class Socket {
 public:
  // A successful connect means only that the kernel finished the TCP handshake. The server may not
  // have accepted the connection yet and may still close it, so connected() says nothing about
  // being served.
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True when the peer closed the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a peer that keeps sending cannot extend it: received bytes
    // are thrown away and the loop goes on with the time that is left.
    const auto end = Steady::now() + timeout;
    char buf[4096];
    while (Steady::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
      // The clamp to 0 matters because poll takes a negative timeout as no timeout at all, and the
      // deadline may pass between the loop's check and this call.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
      // An orderly close makes the socket readable with 0 bytes and a reset gives -1; both count
      // as closed.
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
  // A failed bind, connect or handshake leaves ssl_ null, and Get then returns 0, so tests see a
  // refused client as a status and need no separate check.
  TlsClient(int port, const char* from) {
    // One context serves every client in the process and is never freed. A client context does not
    // verify the peer by default, so the test certificate is accepted.
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // no verification
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Ten seconds for each blocking receive or send. Without it a server that neither answers nor
    // closes would hang the test; with it the SSL call fails and Get returns 0.
    const timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    // Binding before connecting sets the address the server sees as the client's. Port 0 lets the
    // kernel choose the source port, so many clients can share one address.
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
  // SSL_set_fd does not hand over the descriptor, so freeing ssl_ leaves it open and it is closed
  // separately.
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  // A copy would free ssl_ and close fd_ a second time. No move is declared either, so the tests
  // keep clients in unique_ptrs.
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // One keep-alive GET; its status, or 0 when the connection is gone.
  int Get(std::string_view path) {
    if (!ssl_) return 0;
    // HTTP/1.1 keeps the connection open unless told otherwise, so Get can be called again on the
    // same client.
    const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return 0;
    std::string in;
    char buf[4096];
    // Reads until the header and the announced body are both there, so no bytes of this reply are
    // left to confuse the next Get. With the blank line at offset 100 and a length of 19, it needs
    // 100 + 4 + 19 = 123 bytes.
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t cl = in.find("Content-Length: ");
        // The header name, colon and space take 16 characters, and stoul stops at the line's end.
        // A missing header gives npos, which is not below end, so the length is 0; so does a match
        // inside the body.
        const std::size_t len = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
        if (in.size() >= end + 4 + len) return std::stoi(in.substr(9, 3));
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      // A close, an error and the 10 s timeout all end here, even when part of a reply has
      // arrived.
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Shared between the test and the server's threads. The server thread is detached and keeps using
// the router and whatever its handlers captured, so an instance must live until the process ends.
struct TestService {
  int port = 0;
  // Atomic because handlers raise it on server threads while tests read it. It runs on through the
  // whole suite, so tests compare it with a value taken beforehand.
  std::atomic<int> effects{0};
  Gate gate;
  Router router;
};

// Starts ServeTLS on a free port in a thread of its own; it serves until
// the test binary ends.
int Serve(const Router& router, const ScratchDir& dir, const ServeLimits& limits) {
  // FreePort only names a port that was free; another process may take it before ServeTLS binds.
  // Each attempt therefore asks for a new one, and after five the result is 0.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = testing::FreePort();
    // Held by shared_ptr because the detached thread usually outlives this call and still needs
    // the promise if ServeTLS ever returns.
    auto result = std::make_shared<std::promise<Error>>();
    auto done = result->get_future();
    // Paths and limits are copied, but the router is captured by reference: the caller must keep
    // it alive until the process ends, not just until Serve returns.
    std::thread([result, port, crt = (dir / "server.crt").string(),
                 key = (dir / "server.key").string(), &router, limits] {
      result->set_value(ServeTLS("127.0.0.1:" + std::to_string(port), crt, key, router, limits));
    }).detach();
    const auto end = Steady::now() + 10s;
    while (Steady::now() < end) {
      // Polls without waiting. ServeTLS returns here only when it could not serve, so a ready
      // future means this attempt has failed.
      if (done.wait_for(0s) == std::future_status::ready) {
        ADD_FAILURE() << "ServeTLS: " << done.get().Text();  // e.g. the port was taken meanwhile
        break;
      }
      // The probe is a real connection that closes at once, and the server may still count it for
      // a moment after Serve returns.
      if (Socket(port).connected()) return port;
      std::this_thread::sleep_for(20ms);
    }
  }
  return 0;
}

// One exchange of raw bytes over TLS; returns what the server sent until it
// closed the connection.
std::string RawTls(int port, std::string_view bytes) {
  ProcessOptions o;
  // With -quiet, s_client does not quit when its input ends, so the exchange lasts until the
  // server closes. The bytes should therefore end in something that makes it close, such as
  // "Connection: close" or a request it rejects; otherwise the 15 s wait runs out.
  o.args = {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)};
  o.stdin_pipe = true;
  auto p = Process::Start("/usr/bin/openssl", o);
  p->WriteStdin(bytes);
  p->Wait(15s);
  return p->Stdout();
}

// One server is started for the suite and shared by its tests, including the effects counter and
// the gate. Handlers cover one reply convention each, and /effect makes it visible whether a
// handler ran.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // Has to come before Serve, which passes server.crt and server.key from this directory to
    // ServeTLS.
    testing::PrepareServiceDir(*dir_, "");
    dir_->Write("web/static/hello.txt", "hello");
    svc_ = new TestService;
    Router& r = svc_->router;
    TestService* svc = svc_;
    r.Handle("/", StaticFiles(dir_->path() / "web" / "static"));
    r.Handle("/effect", [svc](ReplyWriter& w, const Request& req) {
      // The result of the atomic increment is used rather than a second read, so concurrent
      // requests each report their own number.
      const int n = ++svc->effects;
      WriteJson(w, {{"count", n}, {"method", req.method}, {"q", QueryValue(req, "q")}});
    });
    r.Handle("/block", [svc](ReplyWriter& w, const Request&) {
      svc->gate.Wait();
      w.Write("released");
    });
    r.Handle("/error", [](ReplyWriter& w, const Request&) {
      // A deliberately wrong length: the error text has 19 bytes, and the test on reply
      // conventions checks that WriteError's own length wins.
      w.SetHeader("Content-Length", "5");
      WriteError(w, "Ungültiger Winkel", 400);
    });
    r.Handle("/empty", [](ReplyWriter& w, const Request&) { WriteEmpty(w); });
    // JSON has no way to write NaN, so this reaches the path where encoding fails; the expected
    // reply is a 200 with an empty body.
    r.Handle("/nan", [](ReplyWriter& w, const Request&) { WriteJson(w, {{"angle", NAN}}); });
    svc_->port = Serve(svc_->router, *dir_, ServeLimits{});
    ASSERT_NE(svc_->port, 0);
  }
  static void TearDownTestSuite() {
    // The service keeps running until the binary ends; only the files go.
    delete dir_;
    dir_ = nullptr;
  }

  static int port() { return svc_->port; }

  static ScratchDir* dir_;
  static TestService* svc_;
};
ScratchDir* HttpsTest::dir_ = nullptr;
TestService* HttpsTest::svc_ = nullptr;

TEST_F(HttpsTest, ReplyConventionsOnTheWire) {
  HttpReply json = Curl(port(), "/effect?q=a+%3Cb%3E");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("content-type"), "application/json");
  // Starting at the first comma skips the count, which depends on how many requests ran earlier in
  // the suite.
  EXPECT_EQ(json.body.substr(json.body.find(",")),
            ",\"method\":\"GET\",\"q\":\"a \\u003cb\\u003e\"}\n");
  EXPECT_EQ(json.Header("content-length"), std::to_string(json.body.size()));
  EXPECT_FALSE(json.Header("date").empty());

  HttpReply error = Curl(port(), "/error");
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.body, "Ungültiger Winkel\n");
  EXPECT_EQ(error.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(error.Header("x-content-type-options"), "nosniff");
  // The ü takes two bytes in UTF-8: 18 bytes of text and the newline make 19.
  EXPECT_EQ(error.Header("content-length"), "19");

  for (const char* path : {"/empty", "/nan"}) {
    HttpReply r = Curl(port(), path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.Header("content-length"), "0") << path;
  }
  // The two empty replies differ here: WriteEmpty sets no type, while the failed JSON reply keeps
  // the one already set.
  EXPECT_FALSE(Curl(port(), "/empty").HasHeader("content-type"));
  EXPECT_EQ(Curl(port(), "/nan").Header("content-type"), "application/json");
}

TEST_F(HttpsTest, AnyMethodRunsTheHandler) {
  // BREW is no registered method; it shows that names are passed through to the handler and not
  // checked against a list.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    const int before = svc_->effects;
    HttpReply r = Curl(port(), "/effect", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_NE(r.body.find(std::string("\"method\":\"") + method + "\""), std::string::npos)
        << method << ": " << r.body;
    EXPECT_EQ(svc_->effects, before + 1) << method;
  }
}

TEST_F(HttpsTest, HeadRunsTheHandlerAndSendsNoBody) {
  const int before = svc_->effects;
  // Both requests go out in one write on one connection, so any body bytes sent after the HEAD
  // reply would show up before the second status line. The GET asks for the close that ends
  // RawTls.
  const std::string out =
      RawTls(port(),
             "HEAD /effect HTTP/1.1\r\nHost: localhost\r\n\r\n"
             "GET /empty HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(svc_->effects, before + 1);
  // The HEAD reply announces the body's length, and the next reply follows
  // its header directly.
  const std::size_t second = out.find("HTTP/1.1 200 OK", 1);
  // The search started at offset 1 to step over the first status line, so this is the start of the
  // GET's reply.
  ASSERT_NE(second, std::string::npos) << out;
  const std::string head = out.substr(0, second);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  // The HEAD reply ends with its blank line, so nothing lies between its header and the next
  // reply.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
}

TEST_F(HttpsTest, KeepAliveReusesTheConnection) {
  ProcessOptions o;
  const std::string base = "https://127.0.0.1:" + std::to_string(port());
  // One curl process fetches three URLs: the first opens the connection and the other two should
  // reuse it. Only -v reports that, on stderr, and the count below depends on curl's exact
  // wording.
  o.args = {"-k", "-s", "-v", base + "/effect", base + "/hello.txt", base + "/empty"};
  auto p = Process::Start("/usr/bin/curl", o);
  ASSERT_EQ(p->Wait(20s), 0);
  EXPECT_NE(p->Stdout().find("hello"), std::string::npos);
  const std::string err = p->Stderr();
  int reused = 0;
  for (std::size_t at = 0; (at = err.find("Re-using existing connection", at)) != std::string::npos;
       ++at) {
    ++reused;
  }
  EXPECT_EQ(reused, 2) << err;
}

TEST_F(HttpsTest, SlowClientsAreCutOffWhileOthersAreServed) {
  const auto start = Steady::now();
  // A header that never completes, and a connection that never says hello.
  ProcessOptions o;
  o.args = {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port())};
  o.stdin_pipe = true;
  auto slow = Process::Start("/usr/bin/openssl", o);
  // Ends after one header line without the blank line, so the server keeps waiting for the rest of
  // the header.
  slow->WriteStdin("GET /effect HTTP/1.1\r\nHost: localhost\r\n");
  Socket silent(port());
  ASSERT_TRUE(silent.connected());

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Curl(port(), "/effect").status, 200);
    if (i == 0) {
      // Checked in the first round only, since on a slow machine a later round may fall after the
      // cut-off.
      EXPECT_TRUE(slow->Running()) << "served while the slow ones hang on, not after their cut-off";
    }
    std::this_thread::sleep_for(300ms);
  }
  // Then cut off by those limits, long before the 120 s of an idle connection.
  EXPECT_TRUE(silent.WaitClosed(60s));
  EXPECT_TRUE(slow->Wait(60s).has_value());
  const auto took = Steady::now() - start;
  // The lower bound shows that the slow clients were given their time and not dropped at once; it
  // sits just under the 5 s handshake limit.
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(slow->Stdout(), "");  // cut off without a reply
}

TEST_F(HttpsTest, BlockedHandlersStallNoOtherConnection) {
  std::vector<std::unique_ptr<Process>> blocked;
  for (int i = 0; i < 3; ++i) {
    ProcessOptions o;
    o.args = {"-k", "-s", "https://127.0.0.1:" + std::to_string(port()) + "/block"};
    blocked.push_back(Process::Start("/usr/bin/curl", o));
  }
  // All three handlers must be waiting before the other requests start, otherwise those could be
  // answered before anything was blocked and prove nothing.
  ASSERT_TRUE(svc_->gate.WaitForWaiting(3));
  // The blocked handlers wait until the gate opens: anything they stalled
  // would not be answered before.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl(port(), "/effect").status, 200);
    EXPECT_EQ(Curl(port(), "/hello.txt").body, "hello");
  }
  svc_->gate.Open();
  for (auto& p : blocked) {
    EXPECT_EQ(p->Wait(10s), 0);
    EXPECT_EQ(p->Stdout(), "released");
  }
}

TEST_F(HttpsTest, StaticFilesAndTrailingSlashes) {
  HttpReply index = Curl(port(), "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(index.Header("last-modified").empty());
  // An endpoint path with a slash is a static path.
  const int before = svc_->effects;
  // "/effect" matches only that exact path, so this one falls to the static handler under "/",
  // which has no such file.
  HttpReply slash = Curl(port(), "/effect/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "404 page not found\n");
  EXPECT_EQ(svc_->effects, before);

  HttpReply not_modified =
      Curl(port(), "/hello.txt", "GET",
           {"-H", "If-Modified-Since: " + Curl(port(), "/hello.txt").Header("last-modified")});
  // The date sent is the one the server just gave for the same unchanged file, so the copy counts
  // as current and no body is sent.
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
}

TEST_F(HttpsTest, NoPathReachesFilesBesideTheStaticDirectory) {
  // server.key lies in the directory above web/static.
  for (const char* path :
       {"/../server.key", "/%2e%2e/server.key", "/..%2fserver.key", "/.%2E/.%2e/server.key",
        "/static/../../server.key", "/..%5cserver.key", "/server.key%00", "/%2fetc%2fpasswd"}) {
    // Without --path-as-is curl would resolve the dot segments itself, and the server would never
    // see them. The encoded forms test decoding: %2e is a dot, %2f a slash, %5c a backslash and
    // %00 a null byte.
    HttpReply r = Curl(port(), path, "GET", {"--path-as-is"});
    // The exact refusal is left open, since a path may be rejected as malformed or simply not
    // found.
    EXPECT_NE(r.status, 200) << path;
    EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << path;
  }
}

TEST_F(HttpsTest, MalformedRequestsGet400AndAreClosed) {
  const std::string garbage = RawTls(port(), "GARBAGE\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  // Even the transport's own replies are never sniffed for another type.
  EXPECT_NE(garbage.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << garbage;
  // 71,680 bytes in a single header value, enough to pass the header limit and get 431 rather than
  // 400.
  const std::string huge(70 * 1024, 'a');
  EXPECT_EQ(RawTls(port(), "GET / HTTP/1.1\r\nX-Big: " + huge + "\r\n\r\n")
                .rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0),
            0u);
}

// 61,440 bytes pass and 71,680 do not, so the limit lies in between; the chunked case in the
// framing test probes it more closely with 65,537.
TEST_F(HttpsTest, BodiesAreSkippedUpToTheLimit) {
  const int before = svc_->effects;
  ScratchDir tmp;
  tmp.Write("small", std::string(60 * 1024, 'x'));
  tmp.Write("large", std::string(70 * 1024, 'x'));
  // A body within the limit is read past; the handler runs.
  HttpReply ok = Curl(port(), "/effect", "POST", {"--data-binary", "@" + (tmp / "small").string()});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(svc_->effects, before + 1);
  // A larger one gets 413 and the close, without running the handler.
  HttpReply cut =
      Curl(port(), "/effect", "POST", {"--data-binary", "@" + (tmp / "large").string()});
  EXPECT_EQ(cut.status, 413);
  EXPECT_EQ(svc_->effects, before + 1);
}

TEST_F(HttpsTest, TargetsThatGiveNoPathGet400) {
  struct Case {
    std::string target;
    std::string want;  // the status line's start
  };
  const Case cases[] = {
      {"https://localhost/effect?q=x", "HTTP/1.1 200"},
      {"http://localhost", "HTTP/1.1 200"},  // the index
      {"a:/effect", "HTTP/1.1 200"},
      {"a:a:a:/effect", "HTTP/1.1 400"},
      {"a:", "HTTP/1.1 400"},
      {"localhost:443", "HTTP/1.1 400"},
      {"*", "HTTP/1.1 400"},
      // Nested schemes once cost a stack frame and a copy each: this one
      // overflowed the stack.
      {[] {
         // 30,000 times two bytes plus "/effect" makes a target of 60,007 bytes, still short
         // enough to get past the header limit and reach the target parser.
         std::string t;
         for (int i = 0; i < 30000; ++i) t += "a:";
         return t + "/effect";
       }(),
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    // Shortened because the nested target would flood a failure message.
    SCOPED_TRACE(c.target.substr(0, 40));
    const int before = svc_->effects;
    const std::string out = RawTls(
        port(), "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << out.substr(0, 200);
    EXPECT_EQ(svc_->effects,
              before + (c.want == "HTTP/1.1 200" && c.target.find("effect") != std::string::npos));
  }
  // Shows that the server survived the nested target, not just that its connection ended.
  EXPECT_EQ(Curl(port(), "/effect").status, 200);
}

TEST_F(HttpsTest, UnsureFramingGets400AndNothingAfterItIsRead) {
  // Each request is followed by a second one that must never run: a server
  // that guessed the first one's end would answer it too.
  const std::string next = "GET /effect HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The chunk size is hexadecimal: 10001 is 65,537 bytes, one more than 64 KiB. The chunk is
  // otherwise well formed, so only its size can be the reason for the 413.
  const std::string big_chunk = "10001\r\n" + std::string(0x10001, 'x') + "\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"POST /effect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"POST /effect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "400"},
      {"POST /effect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "400"},
      {"POST /effect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "400"},
      {"POST /effect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunk, "413"},
      {"POST /effect HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n", "413"},
      {"GET /effect HTTP/1.1\r\n\r\n", "400"},
      {"GET /effect HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const int before = svc_->effects;
    const std::string out = RawTls(port(), c.request + next);
    EXPECT_EQ(out.rfind("HTTP/1.1 " + c.want, 0), 0u) << out.substr(0, 200);
    // A second status line anywhere would mean that the following request, or leftover body bytes,
    // had been read as a request.
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
    EXPECT_EQ(svc_->effects, before);
  }
  // Sound framing of both kinds still works, and HTTP/1.0 needs no Host.
  const int before = svc_->effects;
  // Three requests on one connection: the later ones are found only if the server ends each body
  // exactly where its framing says. The HTTP/1.0 request comes last because it does not ask for
  // keep-alive, so the server closes after it.
  const std::string out =
      RawTls(port(),
             "POST /effect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n"
             "POST /effect HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
             "GET /effect HTTP/1.0\r\n\r\n");
  EXPECT_EQ(svc_->effects, before + 3) << out;
}

TEST_F(HttpsTest, ABodyThatTricklesInIsCutOff) {
  ProcessOptions o;
  o.args = {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port())};
  o.stdin_pipe = true;
  auto slow = Process::Start("/usr/bin/openssl", o);
  // Announces 100 bytes and sends 3, with the header complete, so it is the body's time limit that
  // applies and not the header's.
  slow->WriteStdin("POST /effect HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  // The body has 10 s; once a minute would let a few hundred such clients
  // hold every connection.
  EXPECT_TRUE(slow->Wait(25s).has_value());
  EXPECT_EQ(slow->Stdout(), "");
}

TEST(HttpsLimitsTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  // Static and never freed, because the detached server thread goes on using the router after this
  // test has returned.
  static Router* router = new Router;
  ServeLimits limits;
  limits.max_connections = 3;
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);
  // A probe still being counted would take one of the three places, and a held connection would be
  // turned away instead of the extra one.
  std::this_thread::sleep_for(300ms);  // the probing connections of Serve have ended
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Socket>(port));
  // Gives the server time to accept all three; otherwise the extra connection might be counted
  // before one of them.
  std::this_thread::sleep_for(200ms);
  Socket extra(port);
  ASSERT_TRUE(extra.connected());
  // Closed at once, not by the 5 s handshake limit that the held ones still
  // wait for.
  EXPECT_TRUE(extra.WaitClosed(4s));
  // The newcomer is the one turned away: connections still within their handshake time keep their
  // place.
  EXPECT_FALSE(held[0]->WaitClosed(500ms));
}

TEST(HttpsLimitsTest, OneClientCannotTakeEveryConnection) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  const int port = Serve(*router, dir, ServeLimits{});
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TlsClient>> held;
  int served = 0;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<TlsClient>(port, "127.0.0.1"));
    // The router has no handlers, so a served request gets 404. Any status other than 0 counts,
    // and 0 means the connection was refused or closed.
    served += held.back()->Get("/") != 0;
  }
  // The limit per client address: of 256 connections 32 are served and 224 are not. They stay in
  // held so that their places remain taken.
  EXPECT_EQ(served, 32);
  TlsClient other(port, "127.0.0.2");
  EXPECT_EQ(other.Get("/"), 404);
  // The first client's connections still work.
  EXPECT_EQ(held[0]->Get("/"), 404);
}

TEST(HttpsLimitsTest, TheLongestWaitingConnectionGivesWayWhenAllAreTaken) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  const int port = Serve(*router, dir, ServeLimits{});
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TlsClient>> held;
  int served = 0;
  // Each address opens exactly the 32 connections one client may have, so the limit per client
  // never interferes and only the total can fill up.
  for (int host = 2; host <= 10; ++host) {  // 9 × 32 = 288 connections
    const std::string from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 32; ++i) {
      held.push_back(std::make_unique<TlsClient>(port, from.c_str()));
      served += held.back()->Get("/") != 0;
    }
  }
  EXPECT_EQ(served, 288);
  TlsClient late(port, "127.0.0.11");
  EXPECT_EQ(late.Get("/"), 404);
  // Each Get finishes before the next client connects, so the first connection has been idle
  // longest.
  EXPECT_EQ(held.front()->Get("/"), 0);  // waited longest: closed
  EXPECT_EQ(held.back()->Get("/"), 404);
}

// An IPv6 client is grouped by its /64, the first four of eight groups, as one host can usually
// pick any address in it. In "fe80::1:2%1" the zone after % is dropped as well. Text that does not
// parse is returned unchanged and forms its own group.
TEST(HttpsLimitsTest, ClientGroups) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // IPv4-mapped: the IPv4 client
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1:2%1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(ClientGroup(ip), want) << ip;
}

TEST(ServeTLSTest, StartFailuresAreReturned) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  // Readable but not valid PEM content, so it passes the open step that the missing files fail at.
  dir.Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n");
  Router router;
  const std::string crt = (dir / "server.crt").string();
  const std::string key = (dir / "server.key").string();
  const std::string garbage = (dir / "garbage.pem").string();
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string addr, crt, key, want;
  };
  // The cases follow the stages of a start: opening files, parsing them, then resolving the
  // address. Passing the certificate as the key fails because that file holds no private key, and
  // 99999 is above the highest port, 65535.
  const Case cases[] = {
      {addr, (dir / "missing.crt").string(), key,
       "open " + (dir / "missing.crt").string() + ": No such file or directory"},
      {addr, crt, (dir / "missing.key").string(),
       "open " + (dir / "missing.key").string() + ": No such file or directory"},
      {addr, garbage, key, "tls: failed to load certificate chain from " + garbage},
      {addr, crt, garbage, "tls: failed to load private key from " + garbage},
      {addr, crt, crt, "tls: failed to load private key from " + crt},
      {"localhost", crt, key, "listen tcp localhost: missing port in address"},
      {"256.1.1.1:443", crt, key, "listen tcp 256.1.1.1:443: lookup 256.1.1.1: no such host"},
      {"127.0.0.1:no-such-service", crt, key, "listen tcp 127.0.0.1:no-such-service: unknown port"},
      {":99999", crt, key, "listen tcp :99999: unknown port"},
  };
  for (const auto& c : cases) {
    Error e = ServeTLS(c.addr, c.crt, c.key, router);
    // A false Error means success, so this stops the test before the text of a missing error is
    // compared.
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << e.Text();
  }
}

TEST(ServeTLSTest, PortInUseIsReturnedEvenWithoutCertificate) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port has to be held by a listening socket for the whole call, so fd is closed only after
  // ServeTLS has returned.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Router router;
  // Listening comes first, so the port is what gets reported.
  Error e = ServeTLS(addr, "/nonexistent/server.crt", "/nonexistent/server.key", router);
  ::close(fd);
  EXPECT_EQ(e.Text(), "listen tcp " + addr + ": bind: Address already in use");
}

}  // namespace
}  // namespace kestrava::web
