// The login's parts: the users file, password hashes, sessions and the
// throttle of failed logins, each on a clock of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "support/handler.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/reply.h"
#include "web/login.h"
#include "web/password_checks.h"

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
  const std::string a = s.Open("anna", "$argon2id$a", t0);
  const std::string b = s.Open("anna", "$argon2id$a", t0);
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

// A session ends with the user it was opened for: a new password or a user
// removed ends every session of theirs at its next use, for good.
TEST(SessionsTest, ASessionEndsWithItsUser) {
  Sessions s;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  std::map<std::string, std::string> users{{"anna", "$argon2id$1"}, {"bob", "$argon2id$2"}};
  const Sessions::Current current = [&](const std::string& user, const std::string& hash) {
    auto it = users.find(user);
    return it != users.end() && it->second == hash;
  };
  const std::string anna = s.Open("anna", "$argon2id$1", t0);
  const std::string anna2 = s.Open("anna", "$argon2id$1", t0);
  const std::string bob = s.Open("bob", "$argon2id$2", t0);
  struct Step {
    std::function<void()> change;
    bool anna, anna2, bob;
  } steps[] = {
      {[] {}, true, true, true},
      {[&] { users["anna"] = "$argon2id$3"; }, false, false, true},  // a new password
      {[&] { users["anna"] = "$argon2id$1"; }, false, false, true},  // the old one again
      {[&] { users.erase("bob"); }, false, false, false},
      {[&] { users["bob"] = "$argon2id$2"; }, false, false, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    EXPECT_EQ(s.Use(anna, t0 + 1s, current), steps[i].anna) << i;
    EXPECT_EQ(s.Use(anna2, t0 + 1s, current), steps[i].anna2) << i;
    EXPECT_EQ(s.Use(bob, t0 + 1s, current), steps[i].bob) << i;
  }
  EXPECT_EQ(s.size(), 0u);
}

TEST(ThrottleTest, FailuresDelayTheAddressLongAndTheUserBriefly) {
  Throttle t;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  // How long an attempt would be told to wait (an admitted one gives its
  // turn back unchecked).
  auto wait = [&](const char* addr, const char* user, Clock::time_point now) {
    const auto d = t.Admit(addr, user, now);
    if (d == Clock::duration::zero()) t.Abandoned(addr);
    return std::chrono::duration_cast<std::chrono::seconds>(d);
  };
  EXPECT_EQ(wait("10.0.0.1", "anna", t0), 0s);
  // One stranger fails five times in a row for anna.
  Clock::time_point now = t0;
  for (int i = 0; i < 5; ++i) {
    now += wait("10.0.0.1", "anna", now);
    ASSERT_EQ(t.Admit("10.0.0.1", "anna", now), Clock::duration::zero());
    t.Failed("10.0.0.1", "anna", now);
  }
  EXPECT_EQ(wait("10.0.0.1", "anna", now), 16s);  // 1, 2, 4, 8, 16
  EXPECT_EQ(wait("10.0.0.1", "anna", now + 10s), 6s);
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

// An address has one password checked at a time, from its very first
// attempt on: the others are told at once to come again, and wait nowhere.
TEST(ThrottleTest, OneAttemptOfAnAddressIsCheckedAtATime) {
  Throttle t;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  int admitted = 0;
  for (int i = 0; i < 12; ++i) {
    const auto d = t.Admit("10.0.0.1", "x" + std::to_string(i), t0);
    if (d == Clock::duration::zero()) {
      ++admitted;
    } else {
      EXPECT_EQ(d, Throttle::kBusyRetry) << i;
    }
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(t.Admit("10.0.0.2", "x0", t0), Clock::duration::zero());  // another address
  // The verdict gives the turn back, with the failure's delay.
  t.Failed("10.0.0.1", "x0", t0);
  EXPECT_EQ(t.Admit("10.0.0.1", "x1", t0 + 500ms), Clock::duration(500ms));
  EXPECT_EQ(t.Admit("10.0.0.1", "x1", t0 + 1s), Clock::duration::zero());
  // A check that found no place gives it back without one.
  t.Abandoned("10.0.0.1");
  EXPECT_EQ(t.Admit("10.0.0.1", "x1", t0 + 1s), Clock::duration::zero());
}

// What its address did counts against it: attempts refused as too early or
// while another is checked, and failures; a name others made wait does not,
// and a success or a quiet quarter of an hour clears the record.
TEST(ThrottleTest, StrikesCountWhatTheAddressDid) {
  Throttle t;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  EXPECT_EQ(t.Strikes("10.0.0.1"), 0);
  ASSERT_EQ(t.Admit("10.0.0.1", "anna", t0), Clock::duration::zero());
  EXPECT_EQ(t.Strikes("10.0.0.1"), 0);
  EXPECT_EQ(t.Admit("10.0.0.1", "bob", t0), Throttle::kBusyRetry);
  EXPECT_EQ(t.Strikes("10.0.0.1"), 1);
  t.Failed("10.0.0.1", "anna", t0);
  EXPECT_EQ(t.Strikes("10.0.0.1"), 2);
  EXPECT_GT(t.Admit("10.0.0.1", "bob", t0 + 500ms), Clock::duration::zero());
  EXPECT_EQ(t.Strikes("10.0.0.1"), 3);
  // anna is slowed for a moment, but her own address has done nothing.
  EXPECT_GT(t.Admit("10.0.0.2", "anna", t0 + 500ms), Clock::duration::zero());
  EXPECT_EQ(t.Strikes("10.0.0.2"), 0);
  ASSERT_EQ(t.Admit("10.0.0.2", "anna", t0 + 1s), Clock::duration::zero());
  t.Succeeded("10.0.0.2", "anna");
  EXPECT_EQ(t.Strikes("10.0.0.2"), 0);
  ASSERT_EQ(t.Admit("10.0.0.1", "anna", t0 + 1s), Clock::duration::zero());
  t.Succeeded("10.0.0.1", "anna");
  EXPECT_EQ(t.Strikes("10.0.0.1"), 0);
  // A record is forgotten once the address has been quiet long enough.
  ASSERT_EQ(t.Admit("10.0.0.3", "carl", t0), Clock::duration::zero());
  EXPECT_EQ(t.Admit("10.0.0.3", "carl", t0), Throttle::kBusyRetry);
  t.Abandoned("10.0.0.3");
  EXPECT_EQ(t.Strikes("10.0.0.3"), 1);
  ASSERT_EQ(t.Admit("10.0.0.4", "dora", t0 + Throttle::kForget), Clock::duration::zero());
  EXPECT_EQ(t.Strikes("10.0.0.3"), 0);
}

// Jobs for a PasswordChecks that record the order they ran in, and blockers
// that hold a thread until their gate opens.
struct CheckJobs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran, refused, started, released;
  std::map<std::string, bool> open;     // gates by blocker name
  std::map<std::string, int> standing;  // by address, asked by the pool

  PasswordChecks::Job Job(std::string name) {
    return [this, name](bool run) {
      std::lock_guard lock(mu);
      (run ? ran : refused).push_back(name);
      cv.notify_all();
    };
  }
  PasswordChecks::Standing Standing(std::string address) {
    return [this, address] {
      std::lock_guard lock(mu);
      return standing[address];
    };
  }
  // Posts a blocker for `address` and waits until a thread has taken it.
  void Block(PasswordChecks& checks, const std::string& name, const std::string& address) {
    checks.Post(address,
                [this, name](bool run) {
                  std::unique_lock lock(mu);
                  ASSERT_TRUE(run);
                  started.push_back(name);
                  cv.notify_all();
                  cv.wait(lock, [&] { return open[name]; });
                  released.push_back(name);
                  cv.notify_all();
                },
                Standing(address));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return std::count(started.begin(), started.end(), name) == 1; });
  }
  // Opens a blocker's gate and waits until it has let go of its thread.
  void Open(const std::string& name) {
    std::unique_lock lock(mu);
    open[name] = true;
    cv.notify_all();
    cv.wait(lock, [&] { return std::count(released.begin(), released.end(), name) == 1; });
  }
  void Post(PasswordChecks& checks, const std::string& name, const std::string& address) {
    checks.Post(address, Job(name), Standing(address));
  }
  void AwaitRan(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran.size() >= n; });
  }
};

// At most `threads` checks run and `queue` wait; one more is refused and
// never run, unless it would run before one waiting: then the one that
// would run last gives way to it.
TEST(PasswordChecksTest, BoundedAndGoodStandingFirst) {
  PasswordChecks checks(2, 2);
  CheckJobs jobs;
  jobs.standing = {{"a", 1}, {"b", 1}, {"c", 1}, {"z", 1}};
  // A struck address's check can go only to the thread that takes any; a
  // fresh one's then to the other.
  jobs.Block(checks, "struck", "z");
  jobs.Block(checks, "fresh", "y");
  jobs.Post(checks, "a", "a");
  jobs.Post(checks, "b", "b");
  jobs.Post(checks, "c", "c");  // two running, two waiting: no place
  jobs.Post(checks, "owner", "o1");   // takes b's place
  jobs.Post(checks, "owner2", "o2");  // takes a's place
  jobs.Post(checks, "owner3", "o3");  // none left to give way
  {
    std::lock_guard lock(jobs.mu);
    EXPECT_EQ(jobs.refused, (std::vector<std::string>{"c", "b", "a", "owner3"}));
  }
  jobs.Open("fresh");
  jobs.AwaitRan(2);
  jobs.Open("struck");
  std::lock_guard lock(jobs.mu);
  EXPECT_EQ(jobs.ran, (std::vector<std::string>{"owner", "owner2"}));
}

// The order is decided when a thread is free, by the addresses as they are
// then: fewest strikes first (asked anew, so an address that began to
// hammer while it waited falls behind), then an address with no check
// running, then the one served longest ago, then the oldest. A struck
// address's check waits for the one thread that takes any, even while the
// others are idle.
TEST(PasswordChecksTest, TheNextCheckGoesToTheAddressThatStandsBest) {
  PasswordChecks checks(2, 16);
  CheckJobs jobs;
  jobs.standing = {{"Z", 1}, {"T", 1}, {"S", 2}};
  jobs.Block(checks, "z0", "Z");  // the thread for any
  jobs.Post(checks, "c0", "C");   // the other: C served
  jobs.AwaitRan(1);
  jobs.Block(checks, "x1", "X");  // X served, and its check goes on running
  jobs.Open("z0");
  jobs.Post(checks, "b0", "B");  // B served after X
  jobs.AwaitRan(2);
  jobs.Block(checks, "z1", "Z");
  // Both threads are busy: these wait.
  for (const auto& [name, address] : std::vector<std::pair<std::string, std::string>>{
           {"x2", "X"}, {"b1", "B"}, {"c1", "C"}, {"a1", "A"}, {"s1", "S"}, {"t1", "T"}}) {
    jobs.Post(checks, name, address);
  }
  {
    std::lock_guard lock(jobs.mu);
    jobs.standing["A"] = 3;  // A hammers while its check waits
  }
  jobs.Open("z1");
  jobs.AwaitRan(8);
  {
    std::lock_guard lock(jobs.mu);
    EXPECT_EQ(jobs.ran, (std::vector<std::string>{"c0", "b0", "c1", "b1", "x2", "t1", "s1", "a1"}));
    EXPECT_TRUE(jobs.refused.empty());
  }

  // With the thread for any busy, a struck address's check waits while a
  // fresh one's, posted after it, runs on the other.
  jobs.Open("x1");
  jobs.Block(checks, "z2", "Z");
  jobs.Post(checks, "t2", "T");
  jobs.Post(checks, "f2", "F");
  jobs.AwaitRan(9);
  {
    std::lock_guard lock(jobs.mu);
    EXPECT_EQ(jobs.ran.back(), "f2");
  }
  jobs.Open("z2");
  jobs.AwaitRan(10);
  std::lock_guard lock(jobs.mu);
  EXPECT_EQ(jobs.ran.back(), "t2");
}

TEST(CookieTest, FindsTheNamedValue) {
  EXPECT_EQ(CookieValue("a=1; __Host-kestrava=abc; b=2", "__Host-kestrava"), "abc");
  EXPECT_EQ(CookieValue("__Host-kestrava=abc", "__Host-kestrava"), "abc");
  EXPECT_EQ(CookieValue("x__Host-kestrava=abc", "__Host-kestrava"), "");
  EXPECT_EQ(CookieValue("", "__Host-kestrava"), "");
}

class LoginFile : public ::testing::Test {
 protected:
  LoginFile() : file_((dir_ / "users").string()), login_(file_) {}

  // The login's reply for `user` and `password` from `client`.
  ReplyWriter Attempt(const std::string& user, const std::string& password,
                      const std::string& client = "10.0.0.1") {
    Request r;
    r.method = "POST";
    r.path = r.target = "/login";
    r.body = "user=" + user + "&password=" + password;
    r.client = client;
    return RunHandler([this](ReplyWriter& w, const Request& req) { return login_.HandleLogin(w, req); },
                      r);
  }
  // The session cookie of a successful login, or "".
  std::string LogIn(const std::string& user, const std::string& password) {
    ReplyWriter w = Attempt(user, password, "10.0.1." + std::to_string(++logins_));
    if (w.status() != 200) return {};
    return "__Host-kestrava=" + CookieValue(GetHeader(w, "Set-Cookie"), "__Host-kestrava");
  }
  // A guarded request's status with `cookie`.
  int Open(const std::string& cookie) {
    Request r;
    r.method = "GET";
    r.path = r.target = "/angle";
    r.cookie = cookie;
    const Handler guarded = login_.Guard(Immediate([](ReplyWriter& w, const Request&) { WriteEmpty(w); }));
    return RunHandler(guarded, r).status();
  }

  testing::ScratchDir dir_;
  const std::string file_;
  Login login_;
  int logins_ = 0;
};

// Sessions end with their user, and with a users file that cannot be
// trusted any more; the file is read anew after each change, also through
// a symbolic link.
TEST_F(LoginFile, SessionsEndWithTheirUserAndTheFile) {
  ASSERT_FALSE(SetUserPassword(file_, "anna", "eins"));
  ASSERT_FALSE(SetUserPassword(file_, "bob", "zwei"));
  testing::LogCapture log;
  ASSERT_FALSE(login_.Load());
  std::string anna = LogIn("anna", "eins");
  const std::string bob = LogIn("bob", "zwei");
  ASSERT_FALSE(anna.empty());
  EXPECT_EQ(Open(anna), 200);
  EXPECT_EQ(Open(bob), 200);
  EXPECT_EQ(Open(""), 401);

  // A new password for anna (-adduser while the service runs).
  ASSERT_FALSE(SetUserPassword(file_, "anna", "drei"));
  EXPECT_EQ(Open(anna), 401);
  EXPECT_EQ(Open(bob), 200);
  anna = LogIn("anna", "drei");
  EXPECT_EQ(Open(anna), 200);

  // bob removed.
  std::vector<UserEntry> users;
  ASSERT_FALSE(ParseUsers(dir_.Read("users"), users));
  users.pop_back();
  ASSERT_FALSE(ReplaceFileDurably(file_, FormatUsers(users), 0600));
  EXPECT_EQ(Open(bob), 401);
  EXPECT_EQ(Open(anna), 200);

  // Files that cannot be trusted or read: nobody stays logged in, and the
  // reason is logged once however many requests come.
  struct Bad {
    const char* what;
    std::function<void()> make;
    const char* reason;
  } bad[] = {
      {"writable by others", [&] { ::chmod(file_.c_str(), 0666); }, "für andere beschreibbar"},
      {"unparsable", [&] { dir_.Write("users", "anna\n"); }, "Zeile 1"},
      {"missing", [&] { std::filesystem::remove(file_); }, "No such file"},
  };
  for (const Bad& b : bad) {
    std::filesystem::remove(file_);
    ASSERT_FALSE(SetUserPassword(file_, "anna", "drei")) << b.what;
    anna = LogIn("anna", "drei");
    ASSERT_EQ(Open(anna), 200) << b.what;
    const std::size_t mark = log.Mark();
    b.make();
    EXPECT_EQ(Open(anna), 401) << b.what;
    EXPECT_EQ(Open(anna), 401) << b.what;
    const auto lines = log.Lines(mark);
    const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("⚠️  Benutzerdatei nicht lesbar, niemand ist angemeldet: ");
    });
    EXPECT_EQ(said, 1) << b.what;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(b.reason) != std::string::npos;
    })) << b.what;
  }

  // Kept elsewhere behind a symbolic link: -adduser through the link keeps
  // it, and the next login reads the file anew.
  std::filesystem::create_directory(dir_ / "etc");
  const std::string real = (dir_ / "etc" / "users").string();
  ASSERT_FALSE(SetUserPassword(real, "anna", "vier"));
  std::filesystem::create_symlink(real, file_);
  anna = LogIn("anna", "vier");
  EXPECT_EQ(Open(anna), 200);
  ASSERT_FALSE(SetUserPassword(file_, "carl", "fünf"));
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_FALSE(LogIn("carl", "fünf").empty());
  EXPECT_EQ(Open(anna), 200);

  // Readable by others: read, with a warning.
  const std::size_t mark = log.Mark();
  ::chmod(real.c_str(), 0644);
  EXPECT_FALSE(LogIn("carl", "fünf").empty());
  const auto lines = log.Lines(mark);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("⚠️  Benutzerdatei ") && l.find("ist für andere lesbar") != std::string::npos;
  }));
  // Owned by somebody else: refused.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Open(anna), 401);
  }
}

// A login that comes while another from its address is being checked is
// answered at once with 429 and when to come again: nothing waits.
TEST_F(LoginFile, AnAttemptWhileAnotherIsCheckedGets429AtOnce) {
  ASSERT_FALSE(SetUserPassword(file_, "anna", "eins"));
  ASSERT_FALSE(login_.Load());
  boost::asio::io_context ioc;
  Request r;
  r.method = "POST";
  r.path = r.target = "/login";
  r.body = "user=anna&password=falsch";
  r.client = "10.0.0.7";
  const Handler h = [this](ReplyWriter& w, const Request& req) { return login_.HandleLogin(w, req); };
  ReplyWriter first, second;
  bool first_done = false, second_done = false;
  Spawn(ioc, h, first, r, first_done);
  Spawn(ioc, h, second, r, second_done);
  ioc.run();
  EXPECT_EQ(first.status(), 401);
  EXPECT_EQ(second.status(), 429);
  EXPECT_EQ(GetHeader(second, "Retry-After"), "1");
  EXPECT_EQ(second.body(), "Zu viele Anmeldeversuche, bitte später noch einmal\n");
}

}  // namespace
}  // namespace kestrava::web
