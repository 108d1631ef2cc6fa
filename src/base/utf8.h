// UTF-8 decoding for text that came from outside and must be shown or logged safely.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace tarvel {

// The value NextCodePoint gives for a byte that does not begin a valid sequence.
inline constexpr char32_t kInvalidCodePoint = char32_t(-1);

// Decodes one UTF-8 sequence at the start of s, which must not be empty; returns the code
// point and its length, or kInvalidCodePoint and 1 for a byte that does not begin a valid
// sequence (overlong forms, surrogates and values beyond U+10FFFF are invalid).
constexpr std::pair<char32_t, std::size_t> NextCodePoint(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidCodePoint, 1};
  }
  if (s.size() < n) return {kInvalidCodePoint, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalidCodePoint, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidCodePoint, 1};
  return {cp, n};
}

}  // namespace tarvel
