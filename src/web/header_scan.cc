// The header limits, counted on the bytes as they arrive.
#include "web/http.h"

namespace kestrava::web {

HeaderScan HeaderScanner::Scan(std::string_view bytes) {
  for (;;) {
    const std::size_t lf = bytes.find('\n', pos_);
    if (lf == std::string_view::npos) break;
    if (lf + 1 > max_bytes_) return HeaderScan::TooLarge;
    std::string_view line = bytes.substr(pos_, lf - pos_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty line ends the header once the request line has come.
    if (line.empty() && lines_ > 0) return HeaderScan::Complete;
    ++lines_;
    pos_ = lf + 1;
    if (lines_ > max_fields_ + 1) return HeaderScan::TooLarge;
  }
  return bytes.size() >= max_bytes_ ? HeaderScan::TooLarge : HeaderScan::Incomplete;
}

}  // namespace kestrava::web
