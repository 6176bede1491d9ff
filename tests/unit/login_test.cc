// The login's parts: the users file, password hashes, sessions and the
// throttle of failed logins, each on a clock of the test's own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "web/login.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;
using Clock = LoginClock;

TEST(UsersFileTest, ParsesFormatsAndRefusesWhatIsNoUser) {
  std::vector<UserEntry> users;
  ASSERT_FALSE(
      ParseUsers("# Kommentar\n\nanna:$argon2id$v=19$x\r\nbob.k-9@dl:$argon2id$y\n", users));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "anna");
  EXPECT_EQ(users[0].hash, "$argon2id$v=19$x");
  EXPECT_EQ(FormatUsers(users), "anna:$argon2id$v=19$x\nbob.k-9@dl:$argon2id$y\n");
  for (const char* bad : {"anna\n", "anna:plain\n", "anna:$argon2i$v=19$x\n", ":$argon2id$x\n",
                          "an na:$argon2id$x\n", "ok:$argon2id$x\nbad line\n"}) {
    EXPECT_TRUE(ParseUsers(bad, users)) << bad;
  }
  EXPECT_FALSE(ValidUserName(std::string(65, 'a')));
  EXPECT_TRUE(ValidUserName(std::string(64, 'a')));
}

TEST(UsersFileTest, PasswordsAreKeptAsArgon2idAndReplacedPerUser) {
  testing::ScratchDir dir;
  const std::string file = (dir / "users").string();
  ASSERT_FALSE(SetUserPassword(file, "anna", "geheim 1"));
  ASSERT_FALSE(SetUserPassword(file, "bob", "zweites"));
  ASSERT_FALSE(SetUserPassword(file, "anna", "neu"));
  EXPECT_TRUE(SetUserPassword(file, "an:na", "x"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<UserEntry> users;
  ASSERT_FALSE(ParseUsers(dir.Read("users"), users));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "anna");
  EXPECT_EQ(users[0].hash.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(dir.Read("users").find("neu"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(users[0].hash, "neu"));
  EXPECT_FALSE(VerifyPassword(users[0].hash, "geheim 1"));
  EXPECT_TRUE(VerifyPassword(users[1].hash, "zweites"));
  EXPECT_FALSE(VerifyPassword(users[1].hash, "zweites "));
  EXPECT_FALSE(VerifyPassword("kein hash", ""));
}

TEST(SessionsTest, OpenUseCloseAndIdleEnd) {
  Sessions s;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  const std::string a = s.Open("anna", t0);
  const std::string b = s.Open("anna", t0);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(s.Use(a, t0 + 1s));
  EXPECT_FALSE(s.Use("", t0));
  EXPECT_FALSE(s.Use(std::string(64, '0'), t0));
  EXPECT_FALSE(s.Use(a.substr(0, 63), t0));
  // Used on day 29 of 30: the idle time starts anew.
  EXPECT_TRUE(s.Use(a, t0 + 29 * 24h));
  EXPECT_TRUE(s.Use(a, t0 + 58 * 24h));
  // b was never used again: gone after 30 days.
  EXPECT_FALSE(s.Use(b, t0 + 30 * 24h));
  s.Close(a);
  EXPECT_FALSE(s.Use(a, t0 + 58 * 24h));
  EXPECT_EQ(s.size(), 0u);
}

TEST(ThrottleTest, FailuresDelayTheAddressLongAndTheUserBriefly) {
  Throttle t;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  auto wait = [&](const char* addr, const char* user, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.Admit(addr, user, now) - now);
  };
  EXPECT_EQ(wait("10.0.0.1", "anna", t0), 0s);
  // One stranger fails five times in a row for anna.
  Clock::time_point now = t0;
  for (int i = 0; i < 5; ++i) {
    now += wait("10.0.0.1", "anna", now);
    t.Failed("10.0.0.1", "anna", now);
  }
  EXPECT_EQ(wait("10.0.0.1", "anna", now), 16s);  // 1, 2, 4, 8, 16
  // anna herself, from elsewhere, waits no more than the user's cap.
  EXPECT_EQ(wait("10.0.0.2", "anna", now), Throttle::kMaxUserDelay);
  // Another name from elsewhere is not slowed at all.
  EXPECT_EQ(wait("10.0.0.3", "bob", now), 0s);
  // The address's delay stops growing at its cap.
  for (int i = 0; i < 10; ++i) t.Failed("10.0.0.9", "x", now);
  EXPECT_EQ(wait("10.0.0.9", "y", now), Throttle::kMaxAddressDelay);
  // A success ends both delays.
  t.Succeeded("10.0.0.2", "anna");
  t.Succeeded("10.0.0.1", "anna");
  EXPECT_EQ(wait("10.0.0.1", "anna", now), 0s);
}

TEST(ThrottleTest, ConcurrentAttemptsFromOneAddressWaitInTurn) {
  Throttle t;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  t.Failed("10.0.0.1", "anna", t0);
  t.Failed("10.0.0.1", "anna", t0);  // delay now 2 s
  const Clock::time_point first = t.Admit("10.0.0.1", "x1", t0);
  const Clock::time_point second = t.Admit("10.0.0.1", "x2", t0);
  const Clock::time_point third = t.Admit("10.0.0.1", "x3", t0);
  EXPECT_EQ(first - t0, 2s);
  EXPECT_EQ(second - first, 2s);
  EXPECT_EQ(third - second, 2s);
}

TEST(CookieTest, FindsTheNamedValue) {
  EXPECT_EQ(CookieValue("a=1; __Host-kestrava=abc; b=2", "__Host-kestrava"), "abc");
  EXPECT_EQ(CookieValue("__Host-kestrava=abc", "__Host-kestrava"), "abc");
  EXPECT_EQ(CookieValue("x__Host-kestrava=abc", "__Host-kestrava"), "");
  EXPECT_EQ(CookieValue("", "__Host-kestrava"), "");
}

}  // namespace
}  // namespace kestrava::web
