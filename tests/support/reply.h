// A reply's headers as the tests read them: by name in any case, through the
// header list the transport sends.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "web/http.h"

namespace kestrava::web {

inline std::string GetHeader(const ReplyWriter& w, std::string_view name) {
  for (const auto& h : w.headers()) {
    if (EqualFoldAscii(h.first, name)) return h.second;
  }
  return {};
}

inline bool HasHeader(const ReplyWriter& w, std::string_view name) {
  return std::any_of(w.headers().begin(), w.headers().end(),
                     [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

}  // namespace kestrava::web
