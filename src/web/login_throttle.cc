// The throttle of failed logins: delays per address and per user name, one
// check at a time per address, and the strikes that rank an address's
// password checks.
#include <algorithm>

#include "web/login.h"

namespace kestrava::web {

using namespace std::chrono_literals;

LoginClock::duration Throttle::Delay(int failures, LoginClock::duration max) {
  if (failures <= 0) return {};
  LoginClock::duration d = 1s;
  for (int i = 1; i < failures && d < max; ++i) d *= 2;
  return std::min(d, max);
}

Throttle::Key& Throttle::Get(std::map<std::string, Key>& keys, const std::string& k,
                             LoginClock::time_point now) {
  // Keys quiet for long are forgotten, so the maps stay small.
  std::erase_if(keys, [now](const auto& kv) {
    const Key& key = kv.second;
    return !key.checking && key.next <= now &&
           ((key.failures == 0 && key.strikes == 0) || now - key.last_strike >= kForget);
  });
  return keys[k];
}

LoginClock::duration Throttle::Admit(const std::string& address, const std::string& user,
                                     LoginClock::time_point now) {
  std::lock_guard lock(mu_);
  Key& a = Get(addresses_, address, now);
  Key& u = Get(users_, user, now);
  // Refused for what its own address did: a strike against it. A name
  // that others made wait is none of its doing.
  if (a.next > now || a.checking) {
    a.strikes = std::min(a.strikes + 1, kMaxStrikes);
    a.last_strike = now;
  }
  const LoginClock::time_point at = std::max(a.next, u.next);
  if (at > now) return at - now;
  if (a.checking) return kBusyRetry;
  a.checking = true;
  return LoginClock::duration::zero();
}

void Throttle::Failed(const std::string& address, const std::string& user,
                      LoginClock::time_point now) {
  std::lock_guard lock(mu_);
  Key& a = Get(addresses_, address, now);
  Key& u = Get(users_, user, now);
  a.checking = false;
  ++a.failures;
  ++u.failures;
  a.strikes = std::min(a.strikes + 1, kMaxStrikes);
  a.last_strike = u.last_strike = now;
  a.next = std::max(a.next, now + Delay(a.failures, kMaxAddressDelay));
  u.next = std::max(u.next, now + Delay(u.failures, kMaxUserDelay));
}

void Throttle::Succeeded(const std::string& address, const std::string& user) {
  std::lock_guard lock(mu_);
  addresses_.erase(address);
  users_.erase(user);
}

int Throttle::Strikes(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.strikes;
}

void Throttle::Abandoned(const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto it = addresses_.find(address); it != addresses_.end()) it->second.checking = false;
}

}  // namespace kestrava::web
