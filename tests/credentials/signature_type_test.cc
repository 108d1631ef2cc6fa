/*
 * Checks the text of each signature type: 0 and 1 share "S3v4", and numbers without a text of
 * their own, such as 7 and -1, give "Anonymous".
 */
#include "credentials/signature_type.h"

#include <gtest/gtest.h>

namespace tarvel::credentials {
namespace {

TEST(SignatureType, String) {
  const struct {
    int value;
    std::string_view text;
  } cases[] = {
      {0, "S3v4"},      {1, "S3v4"},      {2, "S3v2"},       {3, "S3v4Streaming"},
      {4, "Anonymous"}, {7, "Anonymous"}, {-1, "Anonymous"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<SignatureType>(c.value)), c.text) << c.value;
  }
}

}  // namespace
}  // namespace tarvel::credentials
