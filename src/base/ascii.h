// ASCII-only case and space handling for protocol text (field names, codings, hosts), which
// must not follow the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tarvel {

constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline void LowerASCIIInPlace(std::string& s) {
  for (char& c : s) c = LowerASCII(c);
}

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  LowerASCIIInPlace(out);
  return out;
}

// Equal but for ASCII case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Without ASCII white space at either end.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarvel
