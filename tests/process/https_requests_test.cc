// Requests the HTTPS transport cannot read or must not guess at: 400, 413 and
// 431, and nothing after them read as a request of its own.
#include <gtest/gtest.h>

#include <string>

#include "https_service.h"

namespace kestrava::web {
namespace {

TEST_F(HttpsTest, MalformedRequestsGet400AndAreClosed) {
  const std::string garbage = RawTls(port(), "GARBAGE\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  // Even the transport's own replies are never sniffed for another type.
  EXPECT_NE(garbage.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << garbage;
  const std::string huge(70 * 1024, 'a');
  EXPECT_EQ(RawTls(port(), "GET / HTTP/1.1\r\nX-Big: " + huge + "\r\n\r\n")
                .rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0),
            0u);
}

// A header is limited by its fields as well as its bytes: each field held
// costs far more than its few bytes.
TEST_F(HttpsTest, HeadersBeyondHundredFieldsOr16KiBGet431) {
  // `fields` field lines (Host and Connection among them), padded with
  // `pad` more bytes in the last one.
  auto request = [](int fields, std::size_t pad) {
    std::string r = "GET /effect HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (int i = 2; i < fields; ++i) r += "X-F" + std::to_string(i) + ": 1\r\n";
    if (pad) r += "X-Pad: " + std::string(pad, 'p') + "\r\n";
    return r + "\r\n";
  };
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  // Just within 16 KiB: the request's bytes up to its empty line.
  const std::string bytes_base = request(2, 1);
  const std::size_t fits = 16 * 1024 - bytes_base.size() + 1;
  struct Case {
    const char* what;
    std::string request;
    bool served;
  } cases[] = {
      {"100 fields", request(100, 0), true},
      {"101 fields", request(101, 0), false},
      {"10,000 tiny fields", request(10000, 0), false},
      {"16 KiB", request(2, fits), true},
      {"16 KiB and a byte", request(2, fits + 1), false},
  };
  ASSERT_EQ(request(2, fits).size(), 16u * 1024);
  for (const Case& c : cases) {
    const int before = svc_->effects;
    const std::string reply = RawTls(port(), c.request);
    EXPECT_EQ(reply.rfind(c.served ? ok_head : too_large, 0), 0u) << c.what << "\n" << reply;
    EXPECT_EQ(svc_->effects, before + (c.served ? 1 : 0)) << c.what;
  }
}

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
      // Nested schemes once cost a stack frame and a copy each: 30,000 of
      // them overflowed the stack. As many as fit in a header now.
      {[] {
         std::string t;
         for (int i = 0; i < 8000; ++i) t += "a:";
         return t + "/effect";
       }(),
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    const int before = svc_->effects;
    const std::string out = RawTls(
        port(), "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << out.substr(0, 200);
    EXPECT_EQ(svc_->effects,
              before + (c.want == "HTTP/1.1 200" && c.target.find("effect") != std::string::npos));
  }
  EXPECT_EQ(Curl(port(), "/effect").status, 200);
}

TEST_F(HttpsTest, UnsureFramingGets400AndNothingAfterItIsRead) {
  // Each request is followed by a second one that must never run: a server
  // that guessed the first one's end would answer it too.
  const std::string next = "GET /effect HTTP/1.1\r\nHost: localhost\r\n\r\n";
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
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
    EXPECT_EQ(svc_->effects, before);
  }
  // Sound framing of both kinds still works, and HTTP/1.0 needs no Host.
  const int before = svc_->effects;
  const std::string out =
      RawTls(port(),
             "POST /effect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n"
             "POST /effect HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
             "GET /effect HTTP/1.0\r\n\r\n");
  EXPECT_EQ(svc_->effects, before + 3) << out;
}

// HTTP/1.0 knows no Transfer-Encoding: such a request is answered, but
// nothing after it is read, even when it asks to be kept alive.
TEST_F(HttpsTest, Http10WithTransferEncodingIsAnsweredThenClosed) {
  const std::string next = "GET /effect HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    std::string request;
    std::string want;  // the status line's start
    int effects;
  };
  const Case cases[] = {
      {"POST /effect HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 200", 1},
      // With a Content-Length beside it the framing is refused outright.
      {"POST /effect HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 21\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const int before = svc_->effects;
    const std::string out = RawTls(port(), c.request + next);
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << out.substr(0, 200);
    EXPECT_EQ(out.find("HTTP/1.", 1), std::string::npos) << out;
    EXPECT_EQ(svc_->effects, before + c.effects);
  }
  // Without Transfer-Encoding an HTTP/1.0 keep-alive connection stays.
  const int before = svc_->effects;
  RawTls(port(),
         "GET /effect HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
         "GET /effect HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(svc_->effects, before + 2);
}

}  // namespace
}  // namespace kestrava::web
