// The endpoints through the real service on the simulated rig, with curl as
// the client: reply conventions byte for byte, the status, target, stop and
// version endpoints.
#include <gtest/gtest.h>

#include <regex>

#include "app/version.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

class Endpoints : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env = {},
             std::string_view calibration = "{\"min_voltage\": 1, \"max_voltage\": 3}") {
    PrepareServiceDir(dir_, calibration);
    service_ = StartService(dir_, std::move(env));
    ASSERT_NE(service_.port, 0) << (service_.proc ? service_.proc->Stderr() : "");
  }
  HttpReply Get(std::string_view path, std::string_view method = "GET") {
    return Curl(service_.port, path, method);
  }
  std::string Log() { return service_.proc->Stderr(); }

  ScratchDir dir_;
  Service service_;
};

TEST_F(Endpoints, StatusReplyIsCompactSortedJson) {
  Start();
  HttpReply r = Get("/angle");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // 180° reads 16000 counts: 2.000061… V.
  std::regex body(R"(^\{"angle":180\.0\d+,"target":180\.0\d+,"voltage":2\.0000\d+\}\n$)");
  EXPECT_TRUE(std::regex_match(r.body, body)) << r.body;
}

TEST_F(Endpoints, VersionReply) {
  Start();
  HttpReply r = Get("/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  if (std::string(app::kBuildDate) == "BuildDate") {
    std::regex body(
        R"(^\{"version":"aktueller Arbeitsstand vom \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d"\}\n$)");
    EXPECT_TRUE(std::regex_match(r.body, body)) << r.body;
  } else {
    // A release agrees with its banner: "2.5 vom 20.01.2026_16:15".
    EXPECT_EQ(r.body, std::string("{\"version\":\"") + app::kBuildVersion + " vom " +
                          app::kBuildDate + "\"}\n");
  }
}

TEST_F(Endpoints, SensorFailureGives500WithItsText) {
  // Two conversions at start-up work (the banner's and the service's).
  Start({{"KESTRAVA_SIM_I2C", "fail-after:2"}});
  HttpReply r = Get("/angle");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.body.rfind("Config schreiben fehlgeschlagen: ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);
}

TEST_F(Endpoints, BothEndsCalibratedAtOnePlaceGiveTheDefaultsAngleWithTheReason) {
  // Both calibration points taken at one position: the angle is the
  // default mapping's, as for such a file, never a division by zero.
  Start();
  ASSERT_EQ(Get("/calibrate?type=min").status, 200);
  ASSERT_EQ(Get("/calibrate?type=max").status, 200);
  HttpReply r = Get("/angle");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body.rfind(R"({"angle":)", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(R"("calibration":"Minimum und Maximum liegen weniger als)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(Log().find("Eigenbewegung"), std::string::npos) << Log();
}

TEST_F(Endpoints, SetTargetTakesFiniteAnglesWithinTheRange) {
  Start();
  struct Case {
    const char* query;
    int status;
    const char* stored;  // the log shows the stored target
  } cases[] = {
      {"", 400, nullptr},
      {"?angle=", 400, nullptr},
      {"?angle=abc", 400, nullptr},
      {"?angle=%205", 400, nullptr},
      {"?angle=1e400", 400, nullptr},
      {"?angle=NaN", 400, nullptr},
      {"?angle=Inf", 400, nullptr},
      {"?angle=-Infinity", 400, nullptr},
      // Beyond the mechanical range -90…450 a target could never be reached.
      {"?angle=720", 400, nullptr},
      {"?angle=-90.1", 400, nullptr},
      {"?angle=450.1", 400, nullptr},
      {"?angle=-90", 200, "-90.0"},
      {"?angle=450", 200, "450.0"},
      {"?angle=-45", 200, "-45.0"},
      {"?angle=0x1p-2", 200, "0.2"},
      {"?angle=181&angle=5", 200, "181.0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = Get(std::string("/settarget") + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Ungültiger Winkel\n");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.HasHeader("content-type"));
      EXPECT_EQ(r.Header("content-length"), "0");
      EXPECT_TRUE(
          service_.proc->WaitForStderr(std::string("🎯 Neuer Zielwinkel: ") + c.stored + "°\n"))
          << Log();
    }
    // Stop whatever move started, so the next case starts from a quiet motor.
    Get("/rotate?dir=stop");
  }
  EXPECT_EQ(Log().find("🎯 Neuer Zielwinkel: inf"), std::string::npos);
}

TEST_F(Endpoints, RotateStopsOnlyOnExactStop) {
  Start();
  for (const char* q : {"", "?dir=STOP", "?dir=Stop", "?dir=left"}) {
    HttpReply r = Get(std::string("/rotate") + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, "") << q;
  }
  EXPECT_EQ(Log().find("STOP gedrückt"), std::string::npos);
  HttpReply r = Get("/rotate?dir=stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(service_.proc->WaitForStderr("🛑 STOP gedrückt → Motor sanft abbremsen\n"));
}

TEST_F(Endpoints, AnyMethodRunsTheHandlerAndHeadSendsNoBody) {
  Start();
  for (const char* method : {"POST", "PUT", "DELETE", "BREW"}) {
    HttpReply r = Get("/version", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body.rfind("{\"version\":", 0), 0u) << method;
  }
  HttpReply head = Get("/settarget?angle=181", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(service_.proc->WaitForStderr("🎯 Neuer Zielwinkel: 181.0°\n"));  // the effect happened
  HttpReply head_json = Get("/version", "HEAD");
  EXPECT_EQ(head_json.status, 200);
  EXPECT_EQ(head_json.Header("content-type"), "application/json");
  EXPECT_EQ(head_json.body, "");
  Get("/rotate?dir=stop");
}

TEST_F(Endpoints, OtherPathsGoToTheStaticFiles) {
  Start();
  HttpReply index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.Header("content-type").find("text/html"), std::string::npos);
  EXPECT_EQ(Get("/angle/").status, 404);  // a trailing slash is no endpoint
  EXPECT_EQ(Get("/nichts.html").status, 404);
  EXPECT_EQ(Get("/../calibration.json").status, 404);
  EXPECT_EQ(Get("/%2e%2e/server.key").status, 404);
}

TEST_F(Endpoints, AMoveBetweenTwoStatusRequestsIsNoSelfMotion) {
  // The motor turned the mast while nobody asked: the loop's own readings
  // saw it, so the next status finds nothing that the motor did not cause.
  Start({{"KESTRAVA_SIM_SPEED", "20"}});
  ASSERT_EQ(Get("/angle").status, 200);
  ASSERT_EQ(Get("/settarget?angle=150").status, 200);
  ASSERT_TRUE(service_.proc->WaitForStderr("🏁 Bewegung abgeschlossen.\n", 20s)) << Log();
  HttpReply r = Get("/angle");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(std::regex_search(r.body, std::regex(R"("angle":1[45]\d\.)"))) << r.body;
  EXPECT_EQ(Log().find("Eigenbewegung"), std::string::npos) << Log();
}

// Another site's page can make the operator's browser send any GET (an
// image, a link, a form); only the page itself, the user and clients that
// send no such headers (scripts, curl) may act. A link to the page still
// opens it, but no other site may frame it.
TEST_F(Endpoints, OtherSitesCannotActButMayLinkToThePage) {
  Start();
  const std::string self = "https://127.0.0.1:" + std::to_string(service_.port);
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"/settarget?angle=42", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}, 403},
      {"/settarget?angle=42", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"}, 403},
      {"/settarget?angle=42", {"Sec-Fetch-Site: same-site"}, 403},
      {"/settarget?angle=42", {"Origin: https://evil.example"}, 403},
      {"/settarget?angle=42", {"Origin: " + self + ".evil.example"}, 403},
      {"/shutdown?action=shutdown", {"Sec-Fetch-Site: cross-site"}, 403},
      {"/app.js", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}, 403},
      {"/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"}, 200},
      {"/angle", {"Sec-Fetch-Site: same-origin", "Origin: " + self}, 200},
      {"/angle", {"Sec-Fetch-Site: none"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + ::testing::PrintToString(c.headers));
    std::vector<std::string> args;
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    HttpReply r = Curl(service_.port, c.path, "GET", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Fremde Herkunft\n");
    }
  }
  EXPECT_EQ(Log().find("Zielwinkel: 42"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Shutdown"), std::string::npos) << Log();
  std::regex target(R"("target":180\.0)");
  const std::string status = Get("/angle").body;
  EXPECT_TRUE(std::regex_search(status, target)) << status;

  HttpReply page = Get("/");
  EXPECT_EQ(page.Header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(page.Header("x-frame-options"), "DENY");
  EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
}

}  // namespace
}  // namespace kestrava::testing
