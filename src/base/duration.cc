/*
 * Turns text such as "1h30m" or "-1.5s" into signed nanoseconds. After one optional sign, the loop
 * takes number-and-unit terms off the front, scales each by its unit and adds it to an unsigned
 * magnitude. The sign is applied only at the end, because the lowest int64 has no positive
 * counterpart.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace tarvel {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |min int64|

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different code points, so both are
  // accepted.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return MakeError("invalid duration %q", text); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign; "00" still fails for want of one.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so the product cannot wrap; the test below catches a last digit
      // that is too large.
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Digits after the point that no longer fit are ignored: they are below a nanosecond.
    std::uint64_t fraction = 0;
    // For ".25s" fraction ends as 25 and scale as 100, which gives 25 * (1e9 / 100) = 250000000.
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // Surplus digits still advance i, so they are removed with the others.
        if (overflow) continue;
        if (fraction > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      hasFraction = i > 0;
      s.remove_prefix(i);
    }
    if (!hasWhole && !hasFraction) return invalid();

    // The unit runs up to the next digit or point, so "1h-30m" fails on the unknown unit "h-".
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return MakeError("missing unit in duration %q", text);
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const auto unit = unitNanos(unitText);
    if (!unit) return MakeError("unknown unit %q in duration %q", unitText, text);

    // Dividing avoids a wrapped product: for "h" the whole part may reach 2562047.
    if (whole > kMaxMagnitude / *unit) return invalid();
    std::uint64_t v = whole * *unit;
    if (fraction > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Negated while unsigned, since 2^63 would overflow as a signed value.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace tarvel
