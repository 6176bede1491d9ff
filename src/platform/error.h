// Errors are values: a text with an optional wrapped cause. An empty Error
// means success. Wrapping keeps the cause attached so callers can still look
// at it, while Text() gives the whole chain the way it is logged ("%v").
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace kestrava {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text);

  // "prefix: <cause text>", with the cause kept attached.
  static Error Wrap(std::string_view prefix, Error cause);
  // "what: <strerror(errnum)>"; the single place errno turns into an error.
  static Error FromErrno(std::string_view what, int errnum);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text, the cause's text included; empty for no error.
  const std::string& Text() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const;

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kestrava::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
