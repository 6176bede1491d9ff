// The mast's settings with the real program: settings.json read at start
// beneath the options, and /settings behind the login and the same-origin
// check, refusing bad values, writing the file and taking effect at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "service/settings.h"
#include "support/process.h"
#include "web/login.h"

namespace kestrava::testing {
namespace {

// The service in `dir` with `args`; returns once it answers /version with
// `status` (401 with the login on).
Service Start(const ScratchDir& dir, std::vector<std::string> args, int status) {
  Service s;
  s.port = FreePort();
  ProcessOptions o;
  o.args = {"-addr", "127.0.0.1:" + std::to_string(s.port)};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = dir.path();
  s.proc = Process::Start(SimBinary(), o);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && s.proc->Running()) {
    if (Curl(s.port, "/version").status == status) break;
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

service::Settings FileSettings(const ScratchDir& dir) {
  std::vector<std::string> problems;
  service::Settings s = service::DecodeSettings(dir.Read("settings.json"), problems);
  EXPECT_TRUE(problems.empty());
  return s;
}

TEST(SettingsService, TheFormIsGuardedRefusesBadValuesAndTakesEffectAtOnce) {
  ScratchDir dir;
  PrepareServiceDir(dir);
  const std::string file_text = R"({"park": 90, "track_band": "breit"})";
  dir.Write("settings.json", file_text);
  ASSERT_FALSE(web::SetUserPassword((dir / "users").string(), "anna", "richtig"));
  Service svc = Start(dir, {"-users", "users", "-min-duty", "50"}, 401);
  ASSERT_TRUE(svc.proc->Running()) << svc.proc->Stderr();
  const int port = svc.port;
  // A bad value in the file: its default, one line, and the service runs.
  EXPECT_TRUE(svc.proc->WaitForStderr(
      "⚠️  Fehler beim Lesen der Einstellungen (settings.json), verwende Default für: "
      "track_band (eine Zahl von 0,5 bis 45)\n"));

  EXPECT_EQ(Curl(port, "/settings").status, 401);
  EXPECT_EQ(Curl(port, "/settings", "POST", {"--data-binary", R"({"park": 10})"}).status, 401);
  HttpReply login = Curl(port, "/login", "POST", {"--data-binary", "user=anna&password=richtig"});
  ASSERT_EQ(login.status, 200) << login.body;
  std::smatch m;
  const std::string cookie = login.Header("set-cookie");
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("__Host-kestrava=([0-9a-f]{64});")));
  const std::vector<std::string> session{"-H", "Cookie: __Host-kestrava=" + std::string(m[1])};
  auto post = [&](const std::string& body, std::vector<std::string> more = {}) {
    std::vector<std::string> args = session;
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--data-binary", body});
    return Curl(port, "/settings", "POST", args);
  };

  HttpReply got = Curl(port, "/settings", "GET", session);
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.body.find(R"("fixed":{"min_duty":"-min-duty"})"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(R"("running":{"park":90,"track_band":3,"min_duty":50,)"),
            std::string::npos)
      << got.body;

  // Another site's page, an option's setting, a bad value: refused, the
  // file as it was.
  struct Refused {
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string reply;
  } refused[] = {
      {R"({"park": 10})",
       {"-H", "Sec-Fetch-Site: cross-site", "-H", "Origin: https://example.org"},
       403,
       "Fremde Herkunft\n"},
      {R"({"min_duty": 60})",
       {},
       409,
       "Mindest-Tastgrad ist durch die Option -min-duty festgelegt\n"},
      {R"({"park": 500})", {}, 400, "Parkposition: eine Zahl von -90 bis 450\n"},
  };
  for (const Refused& r : refused) {
    HttpReply reply = post(r.body, r.headers);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_EQ(reply.body, r.reply) << r.body;
  }
  EXPECT_EQ(dir.Read("settings.json"), file_text);

  HttpReply changed = post(R"({"park": 120, "brake_pin": 5})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  service::Settings stored;
  stored.park = 120;
  stored.brake_pin = 5;
  EXPECT_EQ(FileSettings(dir), stored) << dir.Read("settings.json");
  EXPECT_TRUE(svc.proc->WaitForStderr("⚙️  Parkposition: 90.0° → 120.0°\n"));
  EXPECT_TRUE(
      svc.proc->WaitForStderr("⚙️  GPIO der Bremse: keine → 5 (gilt nach dem Neustart)\n"));
  // The page's park button goes to the new angle.
  EXPECT_EQ(Curl(port, "/park", "POST", session).status, 200);
  EXPECT_TRUE(svc.proc->WaitForStderr("🎯 Neuer Zielwinkel: 120.0°\n"));
  EXPECT_EQ(Curl(port, "/rotate?dir=stop", "POST", session).status, 200);

  // The next start takes the brake's line from the file; the option that
  // fixed the floor is gone, so the file's floor counts again.
  svc.proc->Signal(SIGTERM);
  ASSERT_EQ(svc.proc->Wait(20s), 0);
  Service again = Start(dir, {}, 200);
  ASSERT_TRUE(again.proc->Running()) << again.proc->Stderr();
  HttpReply after = Curl(again.port, "/settings");
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("fixed":{})"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find(R"("running":{"park":120,"track_band":3,"min_duty":30,)"
                            R"("reverse_delay_ms":0,"brake_pin":5,)"),
            std::string::npos)
      << after.body;
}

}  // namespace
}  // namespace kestrava::testing
