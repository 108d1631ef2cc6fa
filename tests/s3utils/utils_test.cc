/*
 * Table tests for two helpers: EncodePath, which percent-encodes a path for a request, and
 * IsAmazonExpressRegionalEndpoint, which recognises one form of endpoint host. The tables pin the
 * edge cases, since a small change in either rule alters the result for real keys or hosts.
 */
#include "s3utils/utils.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace tarvel::s3utils {
namespace {

// Slashes, letters, digits and "-_.~" stay; other characters become uppercase %XX for each UTF-8
// byte. A byte that is not part of valid UTF-8 turns into U+FFFD, written %EF%BF%BD, so the
// truncated pair E1 88 gives two of them. The case with a NUL passes its length, 4, because the
// literal would otherwise end at the NUL.
TEST(EncodePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/bucket/photos/img_01.jpg", "/bucket/photos/img_01.jpg"},
      {"", ""},
      {"/a b+c", "/a%20b%2Bc"},
      {"/100%", "/100%25"},
      {"/a%2Fb", "/a%252Fb"},  // already encoded: encoded again
      {"/x/../y//z/", "/x/../y//z/"},
      {"/!*'():@=,$&;", "/%21%2A%27%28%29%3A%40%3D%2C%24%26%3B"},
      {"/-_.~", "/-_.~"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/\xF0\x9F\x98\x80", "/%F0%9F%98%80"},             // four bytes
      {"/\xE1\x88\xB4", "/%E1%88%B4"},                    // three bytes
      {"/\xFF", "/%EF%BF%BD"},                            // never a lead byte
      {"/\x80x", "/%EF%BF%BDx"},                          // stray continuation byte
      {"/\xE1\x88", "/%EF%BF%BD%EF%BF%BD"},               // truncated: each byte replaced
      {"/\xC0\xAF", "/%EF%BF%BD%EF%BF%BD"},               // over-long form of "/"
      {"/\xED\xA0\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // encoded surrogate
      {"/\xF4\x90\x80\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // beyond U+10FFFF
      {std::string("/a\0b", 4), "/a%00b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodePath(in), want) << in;
}

// The whole host has to match, in lowercase, with one non-empty label as the region. Scheme, port
// and path play no part, and even an empty port after ":" is accepted.
TEST(IsAmazonExpressRegionalEndpoint, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://s3express-control.us-west-2.amazonaws.com", true},
      {"https://s3express-control.us-west-2.amazonaws.com:443/base", true},
      {"http://s3express-control.eu-1.amazonaws.com:", true},
      {"https://S3EXPRESS-CONTROL.US-WEST-2.AMAZONAWS.COM", false},
      {"https://s3express-usw2-az1.us-west-2.amazonaws.com", false},  // zonal endpoint
      {"https://s3express-control.us.west-2.amazonaws.com", false},   // dot in the region
      {"https://s3express-control..amazonaws.com", false},            // empty region
      {"https://s3express-control.us-west-2.amazonaws.com.evil", false},
      {"https://xs3express-control.us-west-2.amazonaws.com", false},
      {"https://s3.us-west-2.amazonaws.com", false},
      {"http://[::1]:9000", false},
      {"http://localhost:9000", false},
  };
  for (const auto& [in, want] : cases) {
    auto u = boost::urls::parse_uri(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(IsAmazonExpressRegionalEndpoint(*u), want) << in;
  }
}

}  // namespace
}  // namespace tarvel::s3utils
