// The one UTF-8 decoder of the service, for the places that must tell valid
// text from bytes that only look like it (log lines, JSON replies, names).
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrava::utf8 {

// The character at the start of a text.
struct Char {
  std::size_t length = 0;  // bytes, 1 to 4; 0: the first byte starts no valid sequence
  char32_t code = 0;       // its code point when length > 0
};

// The valid UTF-8 sequence at the start of `text` (not empty). A stray
// continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF and a sequence cut short are none (length 0).
Char Decode(std::string_view text);

}  // namespace kestrava::utf8
