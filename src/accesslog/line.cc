#include "accesslog/line.h"

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdio>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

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

void appendString(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string_view(validUTF8(s)));
}

template <std::integral T>
void appendNumber(std::string& out, T value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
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
  char frac[5];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(us % 1000));
  out += frac;
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  char buf[96];
  std::snprintf(
      buf, sizeof buf, "\"%04d-%02u-%02uT%02d:%02d:%02d.%03dZ\"", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  out += buf;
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
