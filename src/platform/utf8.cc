/*
 * Decodes one character without tables: the first byte fixes the length and the second byte's
 * range, and each later byte adds six bits.
 */
#include "platform/utf8.h"

namespace kestrava::utf8 {

Char Decode(std::string_view text) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {1, c};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  if (len > text.size()) return {};
  if (byte(1) < lo || byte(1) > hi) return {};
  // The shifted mask keeps the first byte's payload bits. For E2 82 AC, 0xE2 & 0x0F is 2, then
  // 0x82, then 0x20AC.
  char32_t code = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(k) & 0x3F);
  }
  return {len, code};
}

}  // namespace kestrava::utf8
