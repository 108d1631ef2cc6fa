#include "s3utils/utils.h"

#include <algorithm>
#include <cstdint>

namespace tarvel::s3utils {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Unreserved characters and slashes only, at least one: "^[a-zA-Z0-9-_.~/]+$".
bool isSafePath(std::string_view path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return isUnreserved(u) || u == '/';
  });
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence that starts at s[0], or 0 when it is not one (a stray
// continuation byte, a truncated or over-long sequence, a surrogate, beyond U+10FFFF).
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) return 0;
  }
  return n;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string EncodePath(std::string_view path) {
  if (isSafePath(path)) return std::string(path);
  std::string out;
  out.reserve(path.size() * 3);
  for (std::size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      if (isUnreserved(c) || c == '/') {
        out += static_cast<char>(c);
      } else {
        appendEscaped(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(path.substr(i));
    if (n == 0) {
      // U+FFFD in place of the one byte that cannot be decoded.
      appendEscaped(out, 0xEF);
      appendEscaped(out, 0xBF);
      appendEscaped(out, 0xBD);
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) appendEscaped(out, static_cast<unsigned char>(path[i + k]));
    i += n;
  }
  return out;
}

bool IsAmazonExpressRegionalEndpoint(boost::urls::url_view endpoint) {
  std::string_view host = endpoint.encoded_host_and_port();
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && isDigits(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The control endpoint: "s3express-control." region ".amazonaws.com", the region of [a-z0-9-]+.
  constexpr std::string_view kPrefix = "s3express-control.";
  constexpr std::string_view kSuffix = ".amazonaws.com";
  if (host.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!host.starts_with(kPrefix) || !host.ends_with(kSuffix)) return false;
  const std::string_view region =
      host.substr(kPrefix.size(), host.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace tarvel::s3utils
