// The reply conventions, byte for byte, on the reply writer.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>

#include "support/handler.h"
#include "support/reply.h"
#include "web/http.h"

namespace kestrava::web {
namespace {

using Headers = std::vector<ReplyWriter::Header>;

// A replaced header keeps its first spelling and its place: Content-Type changes the value stored
// under content-type, which stays ahead of X-A.
TEST(ReplyWriterTest, HeadersReplaceCaseInsensitivelyAndFreezeWithTheStatus) {
  ReplyWriter w;
  w.SetHeader("content-type", "text/html");
  w.SetHeader("X-A", "1");
  w.SetHeader("Content-Type", "application/json");
  EXPECT_EQ(w.headers(), (Headers{{"content-type", "application/json"}, {"X-A", "1"}}));
  w.DelHeader("x-a");
  EXPECT_FALSE(HasHeader(w, "X-A"));

  // Setting and deleting headers commits nothing; the first Write does.
  EXPECT_FALSE(w.header_written());
  w.Write("ab");  // fixes status 200
  // From here status and headers are fixed: the 500, X-Late and the deletion have no effect, while
  // the body still grows from "ab" to "abc".
  w.WriteHeader(500);
  w.SetHeader("X-Late", "1");
  w.DelHeader("Content-Type");
  w.Write("c");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "abc");
  EXPECT_EQ(w.headers(), (Headers{{"content-type", "application/json"}}));
}

TEST(ReplyWriterTest, FirstStatusWins) {
  ReplyWriter w;
  w.WriteHeader(404);
  // The Write that follows must not bring back the implicit 200 either.
  w.WriteHeader(200);
  w.Write("x");
  EXPECT_EQ(w.status(), 404);
}

TEST(JsonReplyTest, CompactSortedObjectWithOneLineFeed) {
  ReplyWriter w;
  // The keys are given unsorted, and the values mix integers, doubles and text. The sign of -0.0
  // survives as -0, and 90 gets no decimal point.
  WriteJson(w, {{"voltage", 1.5}, {"target", -0.0}, {"angle", 90}, {"Zeta", "x"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers(), (Headers{{"Content-Type", "application/json"}}));
  // Byte order puts upper case first.
  EXPECT_EQ(w.body(), "{\"Zeta\":\"x\",\"angle\":90,\"target\":-0,\"voltage\":1.5}\n");
}

TEST(JsonReplyTest, NumbersUseTheShortestRoundTripText) {
  std::string out;
  // Large numbers change notation between the last two magnitudes: 1e20 is written out with all
  // its digits, 1.5e21 with a signed exponent. A small exponent is not padded, so 1e-7 does not
  // become 1e-07.
  ASSERT_TRUE(EncodeJsonObject(
      {{"a", 0.1}, {"b", 1e-7}, {"c", 1.5e21}, {"d", 123456789.25}, {"e", 1e20}}, out));
  EXPECT_EQ(
      out, "{\"a\":0.1,\"b\":1e-7,\"c\":1.5e+21,\"d\":123456789.25,\"e\":100000000000000000000}\n");
}

TEST(JsonReplyTest, RepeatedKeyKeepsTheLastValue) {
  std::string out;
  ASSERT_TRUE(EncodeJsonObject({{"k", 1}, {"a", 2}, {"k", 3}}, out));
  EXPECT_EQ(out, "{\"a\":2,\"k\":3}\n");
}

TEST(JsonReplyTest, EmptyObject) {
  ReplyWriter w;
  WriteJson(w, {});
  EXPECT_EQ(w.body(), "{}\n");
}

TEST(JsonReplyTest, NonFiniteNumberGivesAnEmptyJsonReply) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    ReplyWriter w;
    // The bad value stands between good ones, so an encoder that wrote as it went would leave part
    // of an object in the body.
    WriteJson(w, {{"angle", 1}, {"target", bad}, {"version", "2.5"}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.header_written());  // nothing written: the transport sends 200
    EXPECT_EQ(w.body(), "");
    // The type is set although encoding fails, so the client gets an empty reply labelled as JSON.
    EXPECT_EQ(w.headers(), (Headers{{"Content-Type", "application/json"}}));

    // On failure the caller's string keeps its old content; it is neither cleared nor partly
    // extended.
    std::string out = "kept";
    EXPECT_FALSE(EncodeJsonObject({{"x", bad}}, out));
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\xffb" would
  // be one escape, not a byte and the letter b. The control-character string is built with a
  // length, since its leading NUL would otherwise end it. U+2027 and U+202A frame the two escaped
  // separators to show that their neighbours pass unchanged.
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
      // Valid multi-byte text passes unchanged.
      {"Zielwinkel 90° → 🎯", "\"Zielwinkel 90° → 🎯\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // cut at the end
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonReplyTest, KeysAreEscapedToo) {
  std::string out;
  ASSERT_TRUE(EncodeJsonObject({{"<k>", "v"}}, out));
  EXPECT_EQ(out, "{\"\\u003ck\\u003e\":\"v\"}\n");
}

TEST(ErrorReplyTest, ReplacesTypeDropsLengthAndAddsNosniff) {
  ReplyWriter w;
  // A length set for another body would be wrong here: the error text is 19 bytes with its line
  // feed, as ü takes two.
  w.SetHeader("Content-Length", "99");
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("X-Other", "kept");
  WriteError(w, "Ungültiger Winkel", 400);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "Ungültiger Winkel\n");
  EXPECT_FALSE(HasHeader(w, "Content-Length"));
  // The type is replaced where it stood, ahead of X-Other; nosniff is new and goes last.
  EXPECT_EQ(w.headers(), (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Other", "kept"},
                                  {"X-Content-Type-Options", "nosniff"}}));
}

TEST(ErrorReplyTest, SensorTextIsSentAsItIs) {
  ReplyWriter w;
  const std::string text = "Fehler beim Lesen: read /dev/i2c-1: input/output error";
  WriteError(w, text, 500);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), text + "\n");
}

TEST(EmptyReplyTest, ExplicitAndImplicitAreTheSame) {
  ReplyWriter explicit_reply;
  WriteEmpty(explicit_reply);
  ReplyWriter untouched;
  for (const ReplyWriter* w : {&explicit_reply, &untouched}) {
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->body(), "");
    EXPECT_TRUE(w->headers().empty());
  }
}

TEST(RouterTest, ExactPathsAndTheCatchAll) {
  Router router;
  std::string hit;
  router.Handle("/", Immediate([&](ReplyWriter&, const Request& r) { hit = "static " + r.path; }));
  router.Handle("/version", Immediate([&](ReplyWriter&, const Request&) { hit = "version"; }));
  router.Handle("/angle", Immediate([&](ReplyWriter&, const Request&) { hit = "angle"; }));
  const std::pair<std::string, std::string> cases[] = {
      {"/version", "version"},
      {"/angle", "angle"},
      {"/ver%73ion", "version"},  // compared decoded
      {"/version/", "static /version/"},
      {"/Version", "static /Version"},
      {"/", "static /"},
      {"/index.html", "static /index.html"},
      {"/%zz", "static /%zz"},
  };
  // The variable hit is not cleared between cases, but neighbouring cases want different texts, so
  // a value left from the case before fails. %73 is the letter s; %zz is no valid escape and goes
  // to the catch-all as it came.
  for (const auto& [path, want] : cases) {
    ServeRequest(router, Request{"GET", path, path, "", ""});
    EXPECT_EQ(hit, want) << path;
  }
}

TEST(RouterTest, WithoutCatchAllUnknownPathsAre404) {
  Router router;
  router.Handle("/version", Immediate([](ReplyWriter& w, const Request&) { w.Write("v"); }));
  const ReplyWriter w = ServeRequest(router, Request{"GET", "/other", "/other", "", ""});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

// A handler that waits (as one awaiting the rotator core does) has written
// its whole reply by the time Serve ends, through every wrapper.
TEST(RouterTest, ServeEndsOnlyWhenTheHandlerHasEnded) {
  namespace asio = boost::asio;
  Handler waits = [](ReplyWriter& w, const Request&) -> asio::awaitable<void> {
    w.Write("a");
    for (int i = 0; i < 3; ++i) {
      // Posting to its own executor suspends the handler until a later turn of the io_context,
      // three times in all. A Serve that returned at the first suspension would see just "a".
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      w.Write("b");
    }
  };
  Router router;
  // One path goes through two wrappers, the other through one, so each layer has to await the
  // handler inside it.
  router.Handle("/", SameOriginOnly(Unframed(waits), true));
  router.Handle("/angle", SameOriginOnly(waits));
  for (const char* path : {"/", "/angle"}) {
    SCOPED_TRACE(path);
    asio::io_context ioc;
    ReplyWriter w;
    const Request r{"GET", path, path, "", ""};
    // Tells a Serve that never finished from one that finished with an empty body.
    std::string at_end = "(never ended)";
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await router.Serve(w, r);
          // The body is copied the moment Serve ends. Looking at w after run() would prove
          // nothing, as a handler left running would have finished by then.
          at_end = w.body();
        },
        [](std::exception_ptr e) {
          // Rethrown, an exception leaves ioc.run() and fails the test instead of being lost.
          if (e) std::rethrow_exception(e);
        });
    ioc.run();
    EXPECT_EQ(at_end, "abbb");
  }
}

TEST(RouterDeathTest, RegisteringAPathTwiceEndsTheProcess) {
  Router router;
  router.Handle("/angle", Immediate([](ReplyWriter&, const Request&) {}));
  // The second registration runs in a child process, so the exit does not end the test program.
  // Both the exit code 1 and the message on stderr must match.
  EXPECT_EXIT(router.Handle("/angle", Immediate([](ReplyWriter&, const Request&) {})),
              ::testing::ExitedWithCode(1), "multiple registrations for /angle");
}

}  // namespace
}  // namespace kestrava::web
