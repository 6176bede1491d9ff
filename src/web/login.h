// The optional login. Off unless the service is given a users file: then
// every request but the login page's own needs a session, which a correct
// user name and password open. Passwords are kept as Argon2id hashes
// (libsodium), never in plain; a session is a random 256-bit token in a
// cookie, kept in memory only, so a restart ends every session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "web/http.h"

namespace kestrava::web {

// The users file: one "name:hash" line per user, the hash in libsodium's
// Argon2id string form. Names are 1 to 64 letters, digits and ._-@ .
struct UserEntry {
  std::string name;
  std::string hash;
};
bool ValidUserName(std::string_view name);
// The entries of `text`; a malformed line is an error naming its number.
Error ParseUsers(std::string_view text, std::vector<UserEntry>& users);
std::string FormatUsers(const std::vector<UserEntry>& users);

// Argon2id with libsodium's interactive limits (64 MiB, 2 passes): a second
// or a few on the small boards, which is the point; the service runs as
// many checks at once as the board has cores, at least two (PasswordChecks).
Error HashPassword(std::string_view password, std::string& hash);
bool VerifyPassword(const std::string& hash, std::string_view password);
// libsodium, started once: false when it cannot be.
bool SodiumReady();

// Sets `name`'s password in the users file `file`, adding the user or
// replacing its hash; the file is replaced as a whole, durably, mode 600.
Error SetUserPassword(const std::string& file, std::string_view name, std::string_view password);

using LoginClock = std::chrono::steady_clock;

// Open sessions by token. A session ends by Close, when it has not been
// used for kIdle, or when its user is no longer the one it was opened for:
// each session keeps its user's password hash of that time, and a user
// removed or given a new password ends it at its next use. Tokens are kept
// only as their hash, so no lookup compares the secret itself.
class Sessions {
 public:
  static constexpr std::chrono::hours kIdle{24 * 30};

  // Whether `user` still has the password hash `hash`.
  using Current = std::function<bool(const std::string& user, const std::string& hash)>;

  // A new session for `user` with the password hash it logged in with; its
  // token (64 hex digits).
  std::string Open(std::string_view user, std::string_view hash, LoginClock::time_point now);
  // Whether `token` is an open session whose user is `current`; using it
  // restarts its idle time. One whose user is not ends here. `current` is
  // called without the sessions' lock held.
  bool Use(std::string_view token, LoginClock::time_point now, const Current& current = {});
  void Close(std::string_view token);
  std::size_t size();

 private:
  struct Entry {
    std::string user;
    std::string hash;
    LoginClock::time_point last_used;
  };
  void Expire(LoginClock::time_point now);  // with mu_ held
  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_hash_;
  LoginClock::time_point last_sweep_{};
};

// Failed logins slow the next attempts from the same address and for the
// same user name: a delay that doubles with each failure (per address up
// to 60 s, per user up to 5 s), never a ban, so a stranger guessing a name
// delays its owner by a few seconds at most. An address has one password
// checked at a time: an attempt while another from it is being checked, or
// before its delay is over, is not waited for but answered at once with
// when to try again, so the delays are kept here and hold no connection.
// Each failure and each such refused attempt is a strike against its
// address: the password checks go to the addresses with fewest first.
class Throttle {
 public:
  static constexpr std::chrono::seconds kMaxAddressDelay{60};
  static constexpr std::chrono::seconds kMaxUserDelay{5};
  static constexpr std::chrono::minutes kForget{15};  // a quiet key starts afresh
  // What an attempt while another from its address is checked is told.
  static constexpr std::chrono::seconds kBusyRetry{1};
  static constexpr int kMaxStrikes = 1'000'000;

  // Zero when the attempt may be checked now: it then holds its address's
  // turn until Failed, Succeeded or Abandoned. Otherwise how long until it
  // may be tried again, and nothing is booked.
  LoginClock::duration Admit(const std::string& address, const std::string& user,
                             LoginClock::time_point now);
  void Failed(const std::string& address, const std::string& user, LoginClock::time_point now);
  void Succeeded(const std::string& address, const std::string& user);
  // The admitted attempt was not checked (no place for its check).
  void Abandoned(const std::string& address);
  // The strikes on record against `address` since its last success (0: a
  // fresh address, or one in good standing).
  int Strikes(const std::string& address);

 private:
  struct Key {
    int failures = 0;
    int strikes = 0;                       // failures and refused attempts (addresses only)
    bool checking = false;                 // an attempt of this address is being checked
    LoginClock::time_point next{};         // no attempt before
    LoginClock::time_point last_strike{};  // for forgetting
  };
  static LoginClock::duration Delay(int failures, LoginClock::duration max);
  Key& Get(std::map<std::string, Key>& keys, const std::string& k, LoginClock::time_point now);
  std::mutex mu_;
  std::map<std::string, Key> addresses_, users_;
};

// The service's login: the users file, the sessions, the throttle and the
// login and logout endpoints. Lives until the process ends.
class Login {
 public:
  explicit Login(std::string users_file) : file_(std::move(users_file)) {}

  // Reads the users file (an empty one is allowed: nobody can log in).
  Error Load();

  // `h` for requests with a session; others get 401. With `public_paths`,
  // those decoded paths are served without one (the login page's files).
  Handler Guard(Handler h, std::vector<std::string> public_paths = {});

  // POST /login with the form fields "user" and "password" in the body:
  // 200 with the session cookie, or 401. An attempt the throttle does not
  // admit yet gets 429 with Retry-After at once; one whose check finds no
  // place 503 with Retry-After.
  boost::asio::awaitable<void> HandleLogin(ReplyWriter& w, const Request& r);
  // /logout: ends the request's session and clears the cookie.
  void HandleLogout(ReplyWriter& w, const Request& r);

  static constexpr std::string_view kCookie = "__Host-kestrava";

  Sessions& sessions() { return sessions_; }

 private:
  // The user's hash from the users file, read again when it has changed
  // (-adduser while the service runs). The file is read through symbolic
  // links; the file they lead to must belong to the service's user or root
  // and be writable by nobody else. A file that cannot be read or is
  // refused keeps nobody logged in, and its reason is logged once; one
  // readable by group or others is read with a warning.
  bool HashOf(const std::string& name, std::string& hash);
  bool IsCurrent(const std::string& name, const std::string& hash);
  Error ReadUsers(std::vector<UserEntry>& users, FileStamp& stamp, bool& changed);
  void RefreshLocked();  // with mu_ held

  const std::string file_;
  std::mutex mu_;
  FileStamp stamp_;
  bool have_stamp_ = false;   // stamp_ is of the file users_ came from
  std::string last_problem_;  // the reason last logged, so it is logged once
  std::vector<UserEntry> users_;
  std::string dummy_hash_;  // checked for unknown names, so they take as long
  Sessions sessions_;
  Throttle throttle_;
};

// The value of cookie `name` in a Cookie header, or "".
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace kestrava::web
