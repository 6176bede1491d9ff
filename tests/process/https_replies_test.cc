// The HTTPS transport's replies on the wire, read by real TLS clients (curl
// and openssl s_client): conventions, methods, HEAD, keep-alive, static files.
#include <gtest/gtest.h>

#include <string>

#include "https_service.h"

namespace kestrava::web {
namespace {

// Each test sends real requests to the service that the fixture runs on port(), then compares the
// reply with what the handlers and the static directory should give. Where it matters whether a
// handler ran, the test reads svc_->effects before the request and checks by how much it grew, so
// an earlier request cannot disturb the result.
TEST_F(HttpsTest, ReplyConventionsOnTheWire) {
  HttpReply json = Curl(port(), "/effect?q=a+%3Cb%3E");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("content-type"), "application/json");
  EXPECT_EQ(json.body.substr(json.body.find(",")),
            ",\"method\":\"GET\",\"q\":\"a \\u003cb\\u003e\"}\n");
  EXPECT_EQ(json.Header("content-length"), std::to_string(json.body.size()));
  EXPECT_FALSE(json.Header("date").empty());

  HttpReply error = Curl(port(), "/error");
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.body, "Ungültiger Winkel\n");
  EXPECT_EQ(error.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(error.Header("x-content-type-options"), "nosniff");
  // Content-Length counts bytes, not characters: the text has 18 characters with its newline, but
  // ü takes two bytes in UTF-8, which gives 19.
  EXPECT_EQ(error.Header("content-length"), "19");

  for (const char* path : {"/empty", "/nan"}) {
    HttpReply r = Curl(port(), path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.Header("content-length"), "0") << path;
  }
  EXPECT_FALSE(Curl(port(), "/empty").HasHeader("content-type"));
  EXPECT_EQ(Curl(port(), "/nan").Header("content-type"), "application/json");
}

TEST_F(HttpsTest, AnyMethodRunsTheHandler) {
  // BREW is no standard method, so a handler reached only through a list of known methods would
  // fail here.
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
  const std::string out =
      RawTls(port(),
             "HEAD /effect HTTP/1.1\r\nHost: localhost\r\n\r\n"
             "GET /empty HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // Only the HEAD request adds to the count; the GET for /empty is there to show where the HEAD
  // reply ends.
  EXPECT_EQ(svc_->effects, before + 1);
  // The HEAD reply announces the body's length, and the next reply follows
  // its header directly.
  const std::size_t second = out.find("HTTP/1.1 200 OK", 1);
  // The search starts at 1 to pass over the first status line at offset 0.
  ASSERT_NE(second, std::string::npos) << out;
  const std::string head = out.substr(0, second);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  // A body sent by mistake would stand between this empty line and the second status line.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
}

TEST_F(HttpsTest, KeepAliveReusesTheConnection) {
  ProcessOptions o;
  const std::string base = "https://127.0.0.1:" + std::to_string(port());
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
  // Three URLs in one curl process: the first opens the connection, the other two reuse it. The
  // count rests on curl's verbose wording, so a curl that phrases it differently gives 0.
  EXPECT_EQ(reused, 2) << err;
}

TEST_F(HttpsTest, StaticFilesAndTrailingSlashes) {
  HttpReply index = Curl(port(), "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(index.Header("last-modified").empty());
  // An endpoint path with a slash is a static path.
  const int before = svc_->effects;
  HttpReply slash = Curl(port(), "/effect/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "404 page not found\n");
  EXPECT_EQ(svc_->effects, before);

  HttpReply not_modified =
      Curl(port(), "/hello.txt", "GET",
           {"-H", "If-Modified-Since: " + Curl(port(), "/hello.txt").Header("last-modified")});
  // The inner request fetches the file's own Last-Modified, which the outer one sends back
  // unchanged.
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
}

TEST_F(HttpsTest, NoPathReachesFilesBesideTheStaticDirectory) {
  // server.key lies in the directory above web/static.
  for (const char* path :
       {"/../server.key", "/%2e%2e/server.key", "/..%2fserver.key", "/.%2E/.%2e/server.key",
        "/static/../../server.key", "/..%5cserver.key", "/server.key%00", "/%2fetc%2fpasswd"}) {
    // Without --path-as-is curl would resolve the plain dot segments itself, and the service would
    // never see them.
    HttpReply r = Curl(port(), path, "GET", {"--path-as-is"});
    EXPECT_NE(r.status, 200) << path;
    EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace kestrava::web
