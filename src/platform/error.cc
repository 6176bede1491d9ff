/*
 * Holds an error as a shared, immutable node, so copies are cheap and success needs no node. Wrap
 * joins the texts once and stores the result beside the cause, so Text can return a reference.
 */
#include "platform/error.h"

#include <cstring>

namespace kestrava {

struct Error::Node {
  std::string text;
  Error cause;
};

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}})) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e;
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  e.node_ = std::make_shared<Node>(Node{std::move(text), std::move(cause)});
  return e;
}

Error Error::FromErrno(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += msg;
  return Error(std::move(text));
}

const std::string& Error::Text() const {
  // Static, because the returned reference must outlive the call.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Cause() const {
  return node_ ? node_->cause : Error();
}

}  // namespace kestrava
