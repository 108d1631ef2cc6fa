/*
 * Runs DecodeBase64 over one table of inputs that it either turns into bytes or refuses with the
 * offset where decoding went wrong. The ok flag decides whether a row's want is compared with the
 * decoded bytes or with the error message. Line breaks are skipped wherever they stand, but
 * spaces, tabs and missing padding are refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace tarvel {
namespace {

TEST(DecodeBase64, AcceptsOnlyPaddedStandardAlphabet) {
  // Offsets count raw input bytes, skipped line breaks included: in "Zm8=\nx" the break is byte 4,
  // so x is reported at 5. Input that ends too soon is reported at its length, as "Zg" at 2.
  const struct {
    std::string in;
    std::string want;  // the bytes, or the error's text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v", "foo", true},
      {"Zm9vYmFy", "foobar", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"Zm\r\n9v\n", "foo", true},
      {"Zg=\r\n=\n", "f", true},
      {"\r\n", "", true},
      {"Zg", "invalid base64 at input byte 2", false},
      {"Zm8", "invalid base64 at input byte 3", false},
      {"Zm9vY", "invalid base64 at input byte 5", false},
      {"Zg=", "invalid base64 at input byte 3", false},
      {"Zg=A", "invalid base64 at input byte 3", false},
      {"Z===", "invalid base64 at input byte 1", false},
      {"=Zg=", "invalid base64 at input byte 0", false},
      {"Zm9v=", "invalid base64 at input byte 4", false},
      {"Zm8=Zm8=", "invalid base64 at input byte 4", false},
      {"Zm8=\nx", "invalid base64 at input byte 5", false},
      {"Zm-v", "invalid base64 at input byte 2", false},  // URL-safe alphabet
      {"Zm_v", "invalid base64 at input byte 2", false},
      {"Zm9v Zm9v", "invalid base64 at input byte 4", false},
      {"Zm9v\tZm9v", "invalid base64 at input byte 4", false},
      {std::string("Zm\0v", 4), "invalid base64 at input byte 2", false},
      {"Zm\xc3\xa9v", "invalid base64 at input byte 2", false},
  };
  for (const auto& c : cases) {
    const auto got = DecodeBase64(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << Quote(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace tarvel
