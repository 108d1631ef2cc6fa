/*
 * Checks how the checksums an upload declares are read from its header and trailer names, and how
 * refusals become S3 error documents. One table drives ReadDeclarations: a row is turned into an
 * http::Header, handed over with its trailer names, and the result is flattened to strings, so
 * that a row states its whole outcome in plain text. The second test needs no request: it pins the
 * mismatch texts and the XML escaping.
 */
#include "proxy/declared_checksums.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace tarvel::proxy {
namespace {

using checksum::Algorithm;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields is a vector of pairs and not a map, so that a row can give one name twice. Once error is
// set, checksum and md5 are not looked at.
struct Case {
  const char* name;
  Fields fields;
  std::vector<std::string> trailer;
  // Outcome: a checksum "ALG:hex", "ALG:trailer" or "", then the MD5 hex; or the error code and
  // message.
  std::string checksum;
  // Hex, although Content-MD5 carries the digest in base64. Empty demands that no MD5 is reported.
  std::string md5;
  std::string error;
};

// A checksum announced for the trailer has no digest to print yet, so inTrailer is asked first and
// the word takes its place, as in CRC64NVME:trailer.
std::string describe(const Declarations& d) {
  if (!d.checksum) return "";
  return std::string(checksum::NameOf(d.checksum->algorithm)) + ":" +
         (d.checksum->inTrailer ? "trailer" : Hex(d.checksum->digest));
}

TEST(ReadDeclarations, ChecksumsAndRefusals) {
  // Two declarations are refused even when they are equal, or when one of them is only a trailer
  // name.
  const std::string multiple =
      "InvalidRequest: Expecting a single x-amz-checksum- header. Multiple checksum Types are "
      "not allowed.";
  const std::string badSdk =
      "InvalidRequest: Value for x-amz-sdk-checksum-algorithm header is invalid.";
  // DUoRhQ== decodes to the four bytes 0d 4a 11 85, the length of a CRC32. The refused values
  // break one rule each: DUoRhQ lacks its padding, jSnVw/bqjr4= is proper base64 but gives eight
  // bytes, and the malformed Content-MD5 gives twelve bytes where an MD5 has sixteen.
  const Case cases[] = {
      {"nothing", {}, {}, "", "", ""},
      {"header crc32", {{"x-amz-checksum-crc32", "DUoRhQ=="}}, {}, "CRC32:0d4a1185", "", ""},
      {"header with sdk algorithm",
       {{"X-Amz-Checksum-Sha256", "uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek="},
        {"x-amz-sdk-checksum-algorithm", "sha256"}},
       {},
       "SHA256:b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9",
       "",
       ""},
      {"trailer crc64nvme",
       {{"x-amz-sdk-checksum-algorithm", "CRC64NVME"}},
       {"x-amz-checksum-crc64nvme"},
       "CRC64NVME:trailer",
       "",
       ""},
      {"content-md5 beside a checksum",
       {{"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="}, {"x-amz-checksum-crc32c", "yZRlqg=="}},
       {},
       "CRC32C:c99465aa",
       "5eb63bbbe01eeed093cb22bb8f5acdc3",
       ""},
      {"multipart settings are no values",
       {{"x-amz-checksum-algorithm", "CRC32"}, {"x-amz-checksum-type", "COMPOSITE"}},
       {},
       "",
       "",
       ""},
      {"two in the header",
       {{"x-amz-checksum-crc32", "DUoRhQ=="}, {"x-amz-checksum-crc32c", "yZRlqg=="}},
       {},
       "",
       "",
       multiple},
      {"header and trailer",
       {{"x-amz-checksum-crc32", "DUoRhQ=="}},
       {"x-amz-checksum-sha1"},
       "",
       "",
       multiple},
      {"the same twice",
       {{"x-amz-checksum-crc32", "DUoRhQ=="}, {"x-amz-checksum-crc32", "DUoRhQ=="}},
       {},
       "",
       "",
       multiple},
      {"value not base64",
       {{"x-amz-checksum-crc32", "DUoRhQ"}},
       {},
       "",
       "",
       "InvalidRequest: Value for x-amz-checksum-crc32 header is invalid."},
      {"value of another length",
       {{"x-amz-checksum-crc32", "jSnVw/bqjr4="}},
       {},
       "",
       "",
       "InvalidRequest: Value for x-amz-checksum-crc32 header is invalid."},
      {"unknown in the header",
       {{"x-amz-checksum-crc16", "AAA="}},
       {},
       "",
       "",
       "InvalidRequest: The checksum x-amz-checksum-crc16 in the header names an algorithm the "
       "gateway does not know."},
      {"unknown in the trailer",
       {},
       {"x-amz-checksum-sha512"},
       "",
       "",
       "InvalidRequest: The checksum x-amz-checksum-sha512 in the trailer names an algorithm the "
       "gateway does not know."},
      {"sdk algorithm differs",
       {{"x-amz-checksum-crc32", "DUoRhQ=="}, {"x-amz-sdk-checksum-algorithm", "CRC32C"}},
       {},
       "",
       "",
       badSdk},
      {"sdk algorithm unknown", {{"x-amz-sdk-checksum-algorithm", "XXH3"}}, {}, "", "", badSdk},
      {"content-md5 malformed",
       {{"Content-MD5", "XrY7u+Ae7tCTyyK7"}},
       {},
       "",
       "",
       "InvalidDigest: The Content-MD5 you specified was invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    for (const auto& [name, value] : c.fields) h.Add(name, value);
    const auto got = ReadDeclarations(h, c.trailer);
    if (!c.error.empty()) {
      ASSERT_TRUE(got.has_error());
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(std::string(got.error().code) + ": " + got.error().message, c.error);
      // A refused result holds no value, so the row must end before *got is read.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(describe(*got), c.checksum);
    EXPECT_EQ(got->md5 ? Hex(*got->md5) : "", c.md5);
  }
}

TEST(S3Error, DocumentAndMismatchTexts) {
  EXPECT_EQ(S3ErrorDocument(Mismatch(Algorithm::kCRC32)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>BadDigest</Code><Message>The "
            "CRC32 you specified did not match the calculated checksum.</Message></Error>");
  EXPECT_EQ(Mismatch(Algorithm::kMD5).message,
            "The Content-MD5 you specified did not match what we received.");
  // The ampersand of the input becomes &amp; while those of the inserted entities stay single:
  // escaping & after < would turn &lt; into &amp;lt;. The status is not part of the document.
  EXPECT_EQ(S3ErrorDocument({400, "X", "a<b & \"c\">"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>X</Code><Message>a&lt;b "
            "&amp; &quot;c&quot;&gt;</Message></Error>");
}

}  // namespace
}  // namespace tarvel::proxy
