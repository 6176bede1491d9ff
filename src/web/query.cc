// Query strings and percent-decoding, on Boost.URL.
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "web/http.h"

namespace kestrava::web {

// False for a malformed escape such as "%zz" or a cut-off "%4"; `out` is then left as it was.
bool PercentDecode(std::string_view text, bool plus_as_space, std::string& out) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  out.clear();
  pct->decode(opts, boost::urls::string_token::assign_to(out));
  return true;
}

// The first pair that decodes wins: "a=1&a=2" gives "1". A missing key and an empty value both
// give the empty string.
std::string QueryValue(std::string_view raw_query, std::string_view key) {
  std::string k, v;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c".
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A pair that does not decode does not exist; the next one may still hold the key.
    if (!PercentDecode(raw_key, true, k) || k != key) continue;
    // The search goes on after a bad value: "a=%zz&a=2" gives "2".
    if (!PercentDecode(raw_value, true, v)) continue;
    return v;
  }
  return {};
}

std::string QueryValue(const Request& r, std::string_view key) {
  return QueryValue(r.query, key);
}

}  // namespace kestrava::web
