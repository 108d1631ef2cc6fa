#include "accesslog/line.h"

#include <charconv>
#include <chrono>
#include <concepts>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tarvel::accesslog {
namespace {

// U+FFFD, the replacement character.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Names that hold a secret word but are listing cursors and counts, which must stay readable.
constexpr std::string_view kListingNames[] = {"continuation-token", "key-marker", "max-keys"};
constexpr std::string_view kSecretWords[] = {"token",  "signature", "credential",
                                             "secret", "password",  "key"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = LowerASCII(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Valid %XX escapes decoded and anything else kept: a name the client encoded oddly (or
// wrongly) is still matched by what a lenient reader would take it to be.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool isSecretName(std::string_view rawName) {
  const std::string name = LowerASCII(percentDecoded(rawName));
  if (name.starts_with("x-amz-")) return true;
  for (const auto listing : kListingNames) {
    if (name == listing) return false;
  }
  for (const auto word : kSecretWords) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

// JSON holds text, not bytes: each byte that does not begin valid UTF-8 becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [cp, n] = NextCodePoint(s);
    if (cp == kInvalidCodePoint) {
      out += kReplacement;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, n] = NextCodePoint(s);
    if (cp == kInvalidCodePoint) return false;
    s.remove_prefix(n);
  }
  return true;
}

// A JSON string of valid UTF-8: quotes, backslashes and control characters escaped, the rest as
// it is. Written out here rather than through a JSON library's serializer, which would build a
// string per field of every request.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Printable ASCII without quotes or backslashes, as nearly every field is: copied whole.
bool isPlain(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void appendString(std::string& out, std::string_view s) {
  if (isPlain(s)) {
    out += '"';
    out += s;
    out += '"';
  } else if (isValidUTF8(s)) {
    appendQuoted(out, s);
  } else {
    appendQuoted(out, validUTF8(s));
  }
}

template <std::integral T>
void appendNumber(std::string& out, T value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// `value` in exactly `width` digits, zeros first.
void appendDigits(std::string& out, unsigned value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Milliseconds with three decimals from whole microseconds: exact, where a double could print
// 1.2339999 or an exponent.
void appendMillis(std::string& out, std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) {
    out += '-';
    us = -us;
  }
  appendNumber(out, us / 1000);
  out += '.';
  appendDigits(out, static_cast<unsigned>(us % 1000), 3);
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  out += '"';
  appendDigits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out += '.';
  appendDigits(out, static_cast<unsigned>(clock.subseconds().count()), 3);
  out += "Z\"";
}

}  // namespace

std::string FormatLine(const http::RequestRecord& record) {
  const std::string_view target = record.target;
  const auto mark = target.find('?');
  std::string out;
  out.reserve(256 + target.size());
  out += "{\"time\":";
  appendTime(out, record.time);
  out += ",\"client\":";
  appendString(out, record.remoteAddr);
  out += ",\"method\":";
  appendString(out, record.method);
  out += ",\"path\":";
  appendString(out, target.substr(0, mark));
  out += ",\"query\":";
  appendString(out, mark == std::string_view::npos ? "" : RedactQuery(target.substr(mark + 1)));
  out += ",\"status\":";
  appendNumber(out, record.status);
  out += ",\"bytes_in\":";
  appendNumber(out, record.bytesIn);
  out += ",\"bytes_out\":";
  appendNumber(out, record.bytesOut);
  out += ",\"duration_ms\":";
  appendMillis(out, record.duration);
  out += ",\"upstream_ms\":";
  if (record.upstream) {
    appendMillis(out, *record.upstream);
  } else {
    out += "null";
  }
  out += ",\"request_id\":";
  appendString(out, record.upstreamRequestID);
  out += ",\"reason\":";
  appendString(out, record.reason);
  out += "}\n";
  return out;
}

std::string RedactQuery(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  for (;;) {
    const auto amp = rawQuery.find('&');
    const auto param = rawQuery.substr(0, amp);
    // Empty parameters carry nothing; dropping them keeps a removed one from leaving "&&".
    if (!param.empty() && !isSecretName(param.substr(0, param.find('=')))) {
      if (!out.empty()) out += '&';
      out += param;
    }
    if (amp == std::string_view::npos) return out;
    rawQuery.remove_prefix(amp + 1);
  }
}

}  // namespace tarvel::accesslog
