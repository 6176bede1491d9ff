// Which requests may act on the service, decided from what the browser says
// about where a request comes from.
#include <gtest/gtest.h>

#include "support/handler.h"
#include "support/reply.h"
#include "web/http.h"

namespace kestrava::web {
namespace {

TEST(SameOriginOnlyTest, OnlyThisServicesPagesScriptsAndTheUserPass) {
  const struct {
    const char *site, *mode, *origin, *host;
    bool endpoint, page;  // passes an endpoint, passes the page's files
    const char* what;
  } cases[] = {
      {"", "", "", "rotator.local", true, true, "curl, scripts"},
      {"same-origin", "cors", "", "rotator.local", true, true, "the page's own fetch"},
      {"same-origin", "cors", "https://rotator.local", "rotator.local", true, true, "with Origin"},
      {"none", "navigate", "", "rotator.local", true, true, "typed or a bookmark"},
      {"cross-site", "no-cors", "", "rotator.local", false, false, "an image elsewhere"},
      {"cross-site", "navigate", "", "rotator.local", false, true, "a link elsewhere"},
      {"cross-site", "navigate", "https://evil.example", "rotator.local", false, true,
       "a form elsewhere"},
      {"same-site", "no-cors", "", "rotator.local", false, false, "another host of the site"},
      {"cross-site", "cors", "https://rotator.local", "rotator.local", false, false,
       "the site header wins"},
      // Browsers without Sec-Fetch-Site: the Origin decides.
      {"", "", "https://evil.example", "rotator.local", false, false, "foreign Origin"},
      {"", "", "null", "rotator.local", false, false, "opaque Origin"},
      {"", "", "https://ROTATOR.local:443", "rotator.local", true, true, "default port, case"},
      {"", "", "https://rotator.local", "rotator.local:443", true, true, "default port in Host"},
      {"", "", "https://[::1]:8443", "[::1]:8443", true, true, "IPv6 literal"},
      {"", "", "http://rotator.local", "rotator.local", false, false, "plain http"},
      {"", "", "https://rotator.local:8443", "rotator.local", false, false, "another port"},
      {"", "", "https://rotator.local.evil.example", "rotator.local", false, false, "a suffix"},
      {"", "", "https://rotator.local/", "rotator.local", false, false, "not an origin"},
      {"", "", "https://x@rotator.local", "rotator.local", false, false, "user info"},
      {"", "", "https://rotator.local", "", false, false, "no Host to match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request r;
    // Method, path and query are the same in all cases, so a different outcome can come only from
    // the four fields below and the navigation flag.
    r.method = "GET";
    r.path = "/settarget";
    r.query = "angle=1";
    r.sec_fetch_site = c.site;
    r.sec_fetch_mode = c.mode;
    r.origin = c.origin;
    r.host = c.host;
    // The flag picks the column: false stands for an endpoint, true for the page's files. The
    // columns differ only in the cross-site rows with mode navigate, where a link or form
    // elsewhere opens the page.
    for (bool navigation : {false, true}) {
      // Counting inside the handler shows that a refused request never reached it; the 403 alone
      // would not, since a handler could run before the refusal.
      int ran = 0;
      const ReplyWriter w = RunHandler(
          SameOriginOnly(
              Immediate([&ran](ReplyWriter& out, const Request&) { ++ran, WriteEmpty(out); }),
              navigation),
          r);
      const bool want = navigation ? c.page : c.endpoint;
      EXPECT_EQ(ran, want ? 1 : 0) << "navigation " << navigation;
      if (!want) {
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(w.body(), "Fremde Herkunft\n");
      }
    }
  }
}

TEST(SameOriginOnlyTest, EveryReplyIsNosniffAndThePageIsNotFramed) {
  Router router;
  // Only / is wrapped in Unframed; the other two paths show that the framing headers come from the
  // wrapper and not with every reply. No handler here sets nosniff itself, so that has to come
  // from the code around them.
  router.Handle("/",
                Unframed(Immediate([](ReplyWriter& w, const Request&) { w.Write("<html>"); })));
  router.Handle("/version", Immediate([](ReplyWriter& w, const Request&) {
                  WriteJson(w, {{"v", "1"}});
                }));
  router.Handle("/empty", Immediate([](ReplyWriter& w, const Request&) { WriteEmpty(w); }));
  for (const char* path : {"/", "/version", "/empty"}) {
    const ReplyWriter w = ServeRequest(router, Request{"GET", path, path, "", ""});
    EXPECT_EQ(GetHeader(w, "X-Content-Type-Options"), "nosniff") << path;
    // path is a char pointer; without the string_view, == would compare addresses, not text.
    const bool page = std::string_view(path) == "/";
    EXPECT_EQ(GetHeader(w, "Content-Security-Policy"), page ? "frame-ancestors 'none'" : "")
        << path;
    EXPECT_EQ(GetHeader(w, "X-Frame-Options"), page ? "DENY" : "") << path;
  }
}

}  // namespace
}  // namespace kestrava::web
