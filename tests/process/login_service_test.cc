// The optional login with the real program: -adduser writing the users file,
// and a service started with -users that answers nothing without a session.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "support/process.h"
#include "web/login.h"

namespace kestrava::testing {
namespace {

// Runs `kestrava-sim -users users -adduser NAME` in `dir` with `typed` on
// its standard input; its exit status.
int AddUser(const ScratchDir& dir, const std::string& name, const std::string& typed) {
  ProcessOptions o;
  o.args = {"-users", "users", "-adduser", name};
  o.cwd = dir.path();
  o.stdin_pipe = true;
  auto p = Process::Start(SimBinary(), o);
  p->WriteStdin(typed);
  p->CloseStdin();
  return p->Wait(60s).value_or(-1);
}

TEST(LoginServiceTest, AddUserWritesTheFileAndRefusesTwoDifferentEntries) {
  ScratchDir dir;
  EXPECT_EQ(AddUser(dir, "anna", "geheim\ngeheim\n"), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = dir.Read("users");
  EXPECT_EQ(first.rfind("anna:$argon2id$", 0), 0u) << first;
  EXPECT_EQ(first.find("geheim"), std::string::npos);

  // Two different entries, an empty one, no second one, a bad name: nothing changes.
  EXPECT_EQ(AddUser(dir, "anna", "neu\nanders\n"), 1);
  EXPECT_EQ(AddUser(dir, "bob", "\n\n"), 1);
  EXPECT_EQ(AddUser(dir, "bob", "nur einmal\n"), 1);
  EXPECT_EQ(AddUser(dir, "bob:x", "a\na\n"), 1);
  EXPECT_EQ(dir.Read("users"), first);

  // A second user is added, the first one's password changed.
  EXPECT_EQ(AddUser(dir, "bob", "zweites\nzweites\n"), 0);
  EXPECT_EQ(AddUser(dir, "anna", "neu\nneu\n"), 0);
  std::vector<web::UserEntry> users;
  ASSERT_FALSE(web::ParseUsers(dir.Read("users"), users));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(web::VerifyPassword(users[0].hash, "neu"));
  EXPECT_TRUE(web::VerifyPassword(users[1].hash, "zweites"));
}

// The service with the login on; returns once it answers (401 to /version).
Service StartWithLogin(const ScratchDir& dir) {
  Service s;
  s.port = FreePort();
  ProcessOptions o;
  o.args = {"-addr", "127.0.0.1:" + std::to_string(s.port), "-users", "users"};
  o.cwd = dir.path();
  s.proc = Process::Start(SimBinary(), o);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && s.proc->Running()) {
    if (Curl(s.port, "/version").status == 401) break;
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

// The login's verdict on `form`: an attempt the service answers with 429
// (too early after a failure) is made again once its Retry-After has passed,
// as a person would.
HttpReply LogIn(int port, const std::string& form) {
  for (int i = 0;; ++i) {
    HttpReply r = Curl(port, "/login", "POST", {"--data-binary", form});
    if (r.status != 429 || i == 20) return r;
    EXPECT_FALSE(r.HasHeader("set-cookie"));
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(r.Header("retry-after"))));
  }
}

std::vector<std::string> WithCookie(const std::string& token) {
  return {"-H", "Cookie: __Host-kestrava=" + token};
}

TEST(LoginServiceTest, OnlyASessionOpensThePageAndTheEndpoints) {
  ScratchDir dir;
  PrepareServiceDir(dir);
  ASSERT_FALSE(web::SetUserPassword((dir / "users").string(), "anna", "richtig"));
  Service svc = StartWithLogin(dir);
  ASSERT_TRUE(svc.proc->Running()) << svc.proc->Stderr();
  const int port = svc.port;

  // Without a session only the login page's own files.
  for (const char* path : {"/", "/index.html", "/app.js", "/angle", "/settarget?angle=90",
                           "/rotate?dir=stop", "/shutdown?action=reboot", "/logout/"}) {
    HttpReply r = Curl(port, path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "Anmeldung erforderlich\n") << path;
  }
  for (const char* path : {"/login.html", "/login.js", "/login.css", "/i18n.js", "/icon.svg"}) {
    EXPECT_EQ(Curl(port, path).status, 200) << path;
  }
  // A browser opening the page is sent on to the form.
  HttpReply nav = Curl(port, "/", "GET", {"-H", "Sec-Fetch-Mode: navigate"});
  EXPECT_EQ(nav.status, 401);
  EXPECT_NE(nav.body.find("url=/login.html"), std::string::npos) << nav.body;

  // Wrong password, unknown user, no password: 401, no cookie, logged. Each
  // failure delays the next attempt, which is told so at once (429).
  for (const char* form :
       {"user=anna&password=falsch", "user=niemand&password=richtig", "user=anna"}) {
    HttpReply r = LogIn(port, form);
    EXPECT_EQ(r.status, 401) << form;
    EXPECT_EQ(r.body, "Benutzername oder Passwort falsch\n") << form;
    EXPECT_FALSE(r.HasHeader("set-cookie")) << form;
  }
  EXPECT_TRUE(svc.proc->WaitForStderr("🔒 Anmeldung fehlgeschlagen: Benutzer „anna“ von 127.0.0.1"));
  // Once per burst: the two failures after the first are not logged one by one.
  EXPECT_EQ(svc.proc->Stderr().find("niemand"), std::string::npos);
  EXPECT_EQ(Curl(port, "/login?user=anna&password=richtig").status, 405);

  // The right password: a session cookie with every flag.
  HttpReply ok = LogIn(port, "user=anna&password=richtig");
  ASSERT_EQ(ok.status, 200);
  const std::string cookie = ok.Header("set-cookie");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cookie, m,
                               std::regex("__Host-kestrava=([0-9a-f]{64}); Path=/; "
                                          "Max-Age=2592000; Secure; HttpOnly; SameSite=Strict")))
      << cookie;
  const std::string token = m[1];
  EXPECT_TRUE(svc.proc->WaitForStderr("🔓 Angemeldet: anna von 127.0.0.1"));
  EXPECT_TRUE(
      svc.proc->WaitForStderr("🔒 Dazu 2 weitere fehlgeschlagene Anmeldungen von 127.0.0.1"));

  EXPECT_EQ(Curl(port, "/angle", "GET", WithCookie(token)).status, 200);
  EXPECT_EQ(Curl(port, "/", "GET", WithCookie(token)).status, 200);
  EXPECT_EQ(Curl(port, "/angle", "GET", WithCookie(std::string(64, 'a'))).status, 401);

  // Logout ends the session and clears the cookie.
  HttpReply out = Curl(port, "/logout", "POST", WithCookie(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.Header("set-cookie").find("__Host-kestrava=; Path=/; Max-Age=0"),
            std::string::npos);
  EXPECT_EQ(Curl(port, "/angle", "GET", WithCookie(token)).status, 401);

  // A restart ends every session.
  HttpReply again = LogIn(port, "user=anna&password=richtig");
  ASSERT_EQ(again.status, 200);
  const std::string cookie2 = again.Header("set-cookie");
  ASSERT_TRUE(std::regex_search(cookie2, m, std::regex("=([0-9a-f]{64});")));
  const std::string token2 = m[1];
  EXPECT_EQ(Curl(port, "/angle", "GET", WithCookie(token2)).status, 200);
  svc.proc->Signal(SIGTERM);
  svc.proc->Wait(20s);
  Service restarted = StartWithLogin(dir);
  ASSERT_TRUE(restarted.proc->Running());
  EXPECT_EQ(Curl(restarted.port, "/angle", "GET", WithCookie(token2)).status, 401);
}

}  // namespace
}  // namespace kestrava::testing
