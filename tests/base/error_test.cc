/*
 * Checks that a Result can be returned from a plain value or from MakeError, and that asking a
 * failed one for its value throws std::logic_error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return MakeError("cannot halve %d", n);
  return n / 2;
}

Result<std::string> text(bool ok) {
  std::string value = "value";
  if (!ok) return MakeError("no text");
  return value;  // a text value is never taken for an error
}

TEST(Result, CarriesValueOrMessage) {
  EXPECT_EQ(text(true).value(), "value");
  EXPECT_EQ(text(false).error().message(), "no text");
  EXPECT_EQ(half(8).value(), 4);
  auto r = half(3);
  // Checked first, so the message is read only from a Result that holds an error.
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message(), "cannot halve 3");
  EXPECT_THROW(r.value(), std::logic_error);
}

}  // namespace
}  // namespace tarvel
