/*
 * Checks each checksum algorithm through the same Checksum interface: bytes go in by Update, and
 * the value comes out raw from Digest or as text from Base64. Known values pin the results, a
 * split body shows that piece sizes do not matter, and the last test covers the mapping between
 * algorithms, their names and their header fields.
 */
#include "checksum/checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace tarvel::checksum {
namespace {

using A = Algorithm;

// Published check values ("123456789") and values computed apart from these libraries.
TEST(Checksum, KnownValues) {
  // The base64 texts encode the raw digest bytes, highest byte first for the CRCs, not the hex
  // text: "DUoRhQ==" is the four bytes 0d 4a 11 85.
  const struct {
    A algorithm;
    std::string check;  // hex digest of "123456789"
    std::string hello;  // base64 digest of "hello world", as a client sends it
    std::string empty;  // base64 digest of nothing
  } cases[] = {
      {A::kCRC32, "cbf43926", "DUoRhQ==", "AAAAAA=="},
      {A::kCRC32C, "e3069283", "yZRlqg==", "AAAAAA=="},
      {A::kCRC64NVME, "ae8b14860a799888", "jSnVw/bqjr4=", "AAAAAAAAAAA="},
      {A::kSHA1, "f7c3bc1d808e04732adf679965ccc34ca7ae3441",
       "Kq5sNclPz7QV2+lfQIuc6R7oRu0=", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
      {A::kSHA256, "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225",
       "uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek=",
       "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {A::kMD5, "25f9e794323b453885f5181f1b624d0b",
       "XrY7u+Ae7tCTyyK7j1rNww==", "1B2M2Y8AsgTpgAmY7PhCfg=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(NameOf(c.algorithm));
    Checksum check(c.algorithm);
    check.Update("123456789");
    EXPECT_EQ(Hex(check.Digest()), c.check);
    // This second Digest call on the same object must still give a digest of full size.
    EXPECT_EQ(check.Digest().size(), DigestSize(c.algorithm));
    Checksum hello(c.algorithm);
    hello.Update("hello world");
    EXPECT_EQ(hello.Base64(), c.hello);
    // No Update at all has to give the digest of empty input.
    EXPECT_EQ(Checksum(c.algorithm).Base64(), c.empty);
  }
}

// A body arrives in pieces of any size; reading the value midway does not disturb it.
TEST(Checksum, PiecesGiveTheWholeBodysValue) {
  std::string body(300000, '\0');
  // The i / 251 term shifts the pattern as it goes, so the bytes do not simply repeat every 256
  // and a piece taken from the wrong place is likely to show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  for (A a : {A::kCRC32, A::kCRC32C, A::kCRC64NVME, A::kSHA1, A::kSHA256, A::kMD5}) {
    SCOPED_TRACE(NameOf(a));
    Checksum whole(a);
    whole.Update(body);
    Checksum pieces(a);
    std::size_t at = 0;
    // These sizes take 69641 bytes in all; the remaining 230359 go in with the last Update.
    for (std::size_t n :
         {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4093}, std::size_t{65536}}) {
      pieces.Update(std::string_view(body).substr(at, n));
      at += n;
      (void)pieces.Base64();
    }
    pieces.Update(std::string_view(body).substr(at));
    EXPECT_EQ(pieces.Base64(), whole.Base64());
  }
}

TEST(Algorithm, NamesAndFields) {
  EXPECT_EQ(AlgorithmNamed("CRC32"), A::kCRC32);
  EXPECT_EQ(AlgorithmNamed("crc64nvme"), A::kCRC64NVME);
  EXPECT_EQ(AlgorithmNamed("Sha256"), A::kSHA256);
  // Case is ignored, but the whole text must match, so a trailing space or newline is refused. MD5
  // has a field and a digest, yet cannot be looked up by name.
  for (const char* unknown : {"", "MD5", "CRC", "CRC32 ", "SHA512", "crc32c\n"}) {
    EXPECT_EQ(AlgorithmNamed(unknown), std::nullopt) << unknown;
  }
  EXPECT_EQ(FieldOf(A::kCRC32C), "X-Amz-Checksum-Crc32c");
  EXPECT_EQ(FieldOf(A::kMD5), "Content-Md5");
  EXPECT_EQ(NameOf(A::kCRC64NVME), "CRC64NVME");
}

}  // namespace
}  // namespace tarvel::checksum
