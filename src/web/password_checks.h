// Password checks on threads of their own, shared fairly among the addresses
// that ask for them. A check takes a second or a few on the small boards,
// so a flood of wrong logins from a few addresses could otherwise keep the
// owner waiting behind all of theirs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kestrava::web {

// At most `threads` checks run at once (at least two), and at most `queue`
// more wait for one of them, so a flood of logins can neither grow memory
// nor make a login wait behind hundreds of others.
//
// Which waiting check runs next is decided when a thread becomes free, not
// when the check came: first the one whose address stands best (fewest
// strikes: failures and refused attempts; a fresh address has none), then
// the one whose address has no check running, then the one whose address
// was served longest ago, then the oldest. An address's standing is asked
// anew at that moment, so an address that began to hammer while its check
// waited falls behind one that did not. When the queue is full, a newcomer
// takes the place of the waiting check that would run last, if it would
// run before it.
//
// One thread takes any check and runs at a lower priority (nice 10); the
// others take only checks of fresh addresses and run at the service's own.
// A flood's checks thus run on one thread at a time and below the work of
// answering requests, while the check of a fresh address (the owner's
// login) gets the next free one of those threads and is not starved by the
// flood's own handshakes.
//
// Lives until the process ends (its threads are detached).
class PasswordChecks {
 public:
  // `job` is called once: with true on one of the threads, to check; with
  // false, on any thread, when it finds no place (at once, or later when a
  // newcomer that goes before it takes its place).
  using Job = std::function<void(bool run)>;
  // The standing of a check's address: lower goes first. Called with the
  // pool's lock held; it must not post.
  using Standing = std::function<int()>;

  PasswordChecks(std::size_t threads, std::size_t queue);
  // A check for `address`; without `standing`, the address stands as well
  // as any.
  void Post(const std::string& address, Job job, Standing standing = {});

  // The service's checks: as many at once as the board has cores (at least
  // two), and 16 waiting. Never destroyed.
  static PasswordChecks& Shared();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrava::web
