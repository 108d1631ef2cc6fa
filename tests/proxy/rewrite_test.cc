/*
 * Checks the functions that turn a client's URL and headers into those sent to the endpoint, by
 * calling them directly without a server. Most tests run a table of inputs and expected texts, and
 * each failure message names its input. The URL test covers the pieces working together: joining
 * the paths, dropping presign parameters and merging the queries. The smaller tests pin down those
 * steps one by one, and the last two cover headers that are changed in place.
 */
#include "proxy/rewrite.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace tarvel::proxy {
namespace {

// Exactly one slash ends up at the seam, whether both sides, one side or neither brings it. Two
// empty sides still give "/", and an empty second part leaves "/base/" as it is.
TEST(Rewrite, SingleJoiningSlash) {
  const struct {
    const char *a, *b, *want;
  } cases[] = {
      {"", "", "/"},
      {"/base", "/bucket/key", "/base/bucket/key"},
      {"/base/", "/bucket/key", "/base/bucket/key"},
      {"/base", "bucket", "/base/bucket"},
      {"/base/", "bucket", "/base/bucket"},
      {"", "/bucket/key", "/bucket/key"},
      {"/base/", "", "/base/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(Rewrite, Target) {
  // Scheme, user info, host and port come from the endpoint, even if the client's target names
  // others. The endpoint's query goes first, then the client's without presign parameters. If
  // nothing remains, the "?" goes too, while "acl=" and "uploads" keep their exact form. Dot
  // segments and double slashes are not normalized, because they can be part of an object key.
  const struct {
    const char *endpoint, *request, *want;
  } cases[] = {
      {"http://s3.local/base", "/bucket/key", "http://s3.local/base/bucket/key"},
      {"http://s3.local/base/", "/bucket/key", "http://s3.local/base/bucket/key"},
      {"https://s3.local:9000", "/bucket/key", "https://s3.local:9000/bucket/key"},
      {"http://s3.local", "", "http://s3.local/"},
      {"http://s3.local", "/", "http://s3.local/"},
      {"http://s3.local/base?ep=1", "/b/k?versionId=2",
       "http://s3.local/base/b/k?ep=1&versionId=2"},
      {"http://s3.local?ep=1", "/b/k", "http://s3.local/b/k?ep=1"},
      {"http://s3.local", "/b/k?X-Amz-Signature=abc&uploadId=5", "http://s3.local/b/k?uploadId=5"},
      {"http://s3.local", "/b/k?X-Amz-Signature=abc", "http://s3.local/b/k"},
      {"http://s3.local", "/b/a%20b?prefix=x%2Fy", "http://s3.local/b/a%20b?prefix=x%2Fy"},
      // Set in place, without an endpoint path: the client's encoding goes through untouched.
      {"http://s3.local/", "/b/a+b%2Fc%2f?p=a+b&q=%2B&r",
       "http://s3.local/b/a+b%2Fc%2f?p=a+b&q=%2B&r"},
      {"http://s3.local", "//b//k", "http://s3.local//b//k"},
      {"http://s3.local", "/b/k?", "http://s3.local/b/k"},
      {"http://s3.local", "/b/k?uploads", "http://s3.local/b/k?uploads"},
      {"http://s3.local", "/b/k?acl=", "http://s3.local/b/k?acl="},
      {"http://s3.local", "/b/k?a=1&&X-Amz-Meta=2", "http://s3.local/b/k?a=1&X-Amz-Meta=2"},
      {"http://s3.local?ep", "/b/k?", "http://s3.local/b/k?ep"},
      {"https://user:pw@s3.local:9000", "/b", "https://user:pw@s3.local:9000/b"},
      {"http://[::1]:9000", "/b/k", "http://[::1]:9000/b/k"},
      {"http://s3.local", "http://user@client.example:81/b/k?x=1", "http://s3.local/b/k?x=1"},
      {"http://s3.local", "/./b/../k", "http://s3.local/./b/../k"},
      {"http://s3.local", "/b/./k/../x", "http://s3.local/b/./k/../x"},
      {"http://s3.local/base", "/b/k?X-Amz-Date=1&a", "http://s3.local/base/b/k?a"},
      {"http://s3.local/base", "//b", "http://s3.local/base//b"},
      {"http://s3.local/base", "http://client.example", "http://s3.local/base/"},
  };
  for (const auto& c : cases) {
    http::Request out;
    // An absolute target has to be parsed by another function than one starting with a slash. An
    // empty request string skips both and leaves the URL empty, which must come out as "/".
    if (std::string_view(c.request).starts_with("http")) {
      out.url = *boost::urls::parse_absolute_uri(c.request);
    } else if (*c.request != '\0') {
      out.url = *boost::urls::parse_origin_form(c.request);
    }
    const auto endpoint = boost::urls::parse_uri(c.endpoint).value();
    // The origin is passed separately from the endpoint, and both have to come from the same URL.
    rewriteTarget(out, endpoint, endpointOrigin(endpoint));
    EXPECT_EQ(std::string(out.url.buffer()), c.want) << c.endpoint << " " << c.request;
    // The signer reads the parts: they must be those of the text.
    const auto again = boost::urls::parse_uri(out.url.buffer()).value();
    // A URL object keeps offsets into its text. If the text were set in place with wrong offsets,
    // the comparison above would pass and the signer would still read wrong parts; parsing the
    // text afresh reveals that.
    EXPECT_EQ(out.url.encoded_path(), again.encoded_path()) << c.want;
    EXPECT_EQ(out.url.has_query(), again.has_query()) << c.want;
    EXPECT_EQ(out.url.encoded_query(), again.encoded_query()) << c.want;
    EXPECT_EQ(out.url.encoded_host_and_port(), again.encoded_host_and_port()) << c.want;
  }
}

TEST(Rewrite, WithoutPresignParams) {
  // Whole names are compared, not the prefix: X-Amz-Foo and X-Amz-Dates stay, while
  // X-Amz-Signature goes even without a value. The remaining parameters keep their order, and no
  // stray "&" is left behind.
  const struct {
    const char *query, *want;
  } cases[] = {
      {"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20260101%2Fus-east-1%2Fs3"
       "%2Faws4_request&X-Amz-Date=20260101T000000Z&X-Amz-Expires=300"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=ab12&X-Amz-Security-Token=tok",
       ""},
      {"versionId=3&X-Amz-Signature=ab&partNumber=2&X-Amz-Date=x&uploadId=u1",
       "versionId=3&partNumber=2&uploadId=u1"},
      {"X-Amz-Foo=1&X-Amz-Dates=2&X-Amz-Signature", "X-Amz-Foo=1&X-Amz-Dates=2"},
      {"uploads&X-Amz-Expires=5", "uploads"},
      {"list-type=2&prefix=a", "list-type=2&prefix=a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutPresignParams(c.query), c.want) << c.query;
}

// The "&" is written only between two non-empty parts, so an empty side leaves no separator at
// either end.
TEST(Rewrite, JoinQuery) {
  EXPECT_EQ(joinQuery("", ""), "");
  EXPECT_EQ(joinQuery("a=1", ""), "a=1");
  EXPECT_EQ(joinQuery("", "b=2"), "b=2");
  EXPECT_EQ(joinQuery("a=1", "b=2"), "a=1&b=2");
}

TEST(Rewrite, SSECHeadersReplaceTheClients) {
  http::Header h;
  h.Set("X-Amz-Server-Side-Encryption-Customer-Algorithm", "DES");
  // Two values for one name, to show that setting the key removes all of them and not just the
  // first.
  h.Add("X-Amz-Server-Side-Encryption-Customer-Key", "client-key");
  h.Add("X-Amz-Server-Side-Encryption-Customer-Key", "second");
  h.Set("X-Amz-Server-Side-Encryption-Customer-Key-MD5", "client-md5");
  setSSECHeaders(h, "0123456789abcdef0123456789abcdef");

  const auto key = h.Values("X-Amz-Server-Side-Encryption-Customer-Key");
  const auto md5 = h.Values("X-Amz-Server-Side-Encryption-Customer-Key-MD5");
  ASSERT_EQ(key.size(), 1u);
  ASSERT_EQ(md5.size(), 1u);
  EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Algorithm"), "AES256");
  // Base64 turns each 3 bytes into 4 characters. The 32 key bytes need 11 groups, so 44
  // characters, and the 16 bytes of the MD5 need 6 groups, so 24.
  EXPECT_EQ(key[0].size(), 44u);
  EXPECT_EQ(md5[0].size(), 24u);
  EXPECT_TRUE(key[0].ends_with("="));
  EXPECT_TRUE(md5[0].ends_with("="));
  // Both computed with openssl from the same 32 bytes.
  EXPECT_EQ(key[0], "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  EXPECT_EQ(md5[0], "hRasmdxgYDKV3nvbahU1MA==");
}

TEST(Rewrite, MapECDSAMarker) {
  // Only the two exact ECDSA markers are mapped. Lower case, an extra character at the end and
  // other values stay as they are, so a marker nobody knows is not turned into a valid one.
  const struct {
    const char *in, *want;
  } cases[] = {
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER",
       "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {"streaming-aws4-ecdsa-p256-sha256-payload", "streaming-aws4-ecdsa-p256-sha256-payload"},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILERX",
       "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILERX"},
      {"UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD"},
  };
  for (const auto& c : cases) {
    http::Header h;
    h.Set("X-Amz-Content-Sha256", c.in);
    mapECDSAMarker(h);
    EXPECT_EQ(h.Get("X-Amz-Content-Sha256"), c.want) << c.in;
  }
  // Without the header nothing is added: an empty value must not appear where the client sent
  // none.
  http::Header none;
  mapECDSAMarker(none);
  EXPECT_FALSE(none.Has("X-Amz-Content-Sha256"));
}

}  // namespace
}  // namespace tarvel::proxy
