/*
 * Checks ParseDuration on texts it must turn into exact nanoseconds and on texts it must refuse
 * with a precise message. Both tables reach the edges of the signed 64-bit nanosecond range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDuration, Accepted) {
  // Fractions are scaled by their unit without rounding up: 0.3333333333h is 0.3333333333 times
  // 3600 s, or 1199.99999988 s. The smallest value has a magnitude one above the largest, so it
  // parses only with its minus sign.
  const struct {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"+2h45m", 165min},
      {"1h0m30s", 3630s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"10ns", 10ns},
      {"7us", 7us},
      {"7\u00b5s", 7us},
      {"7\u03bcs", 7us},
      {"0.3333333333h", nanoseconds(1'199'999'999'880)},
      {"1.00000000000000000000000001s", 1s},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusedWithReason) {
  // A sign counts only at the front. In "1h-5m" the unit runs on to the next digit, which makes it
  // "h-". 2562047h still fits in 64 bits, while one hour more overflows and is refused, not
  // wrapped.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1h-5m", R"(unknown unit "h-" in duration "1h-5m")"},
      {"1", R"(missing unit in duration "1")"},
      {"1.5", R"(missing unit in duration "1.5")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"30 s", R"(unknown unit " s" in duration "30 s")"},
      {"5S", R"(unknown unit "S" in duration "5S")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_error()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tarvel
