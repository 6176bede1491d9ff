/*
 * Runs one io_context on the calling thread and up to three more, and returns the first error
 * given to Fail once they have stopped.
 */
#include "service/io_threads.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace kestrava::service {

Error IoThreads::Run() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the number is unknown; that counts as one.
  const unsigned io_threads = std::clamp(hw == 0 ? 1u : hw, 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  return result_;
}

void IoThreads::Fail(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!failed_) {
      failed_ = true;
      result_ = err;
    }
  }
  ioc_.stop();
}

}  // namespace kestrava::service
