/*
 * Runs payloads through VerifyingBody and checks that a matching one arrives whole, while a
 * mismatch ends in an error that names the algorithm and leaves the payload incomplete.
 * PayloadBody plays the source and writes the trailer header that the verifier reads, so both
 * share one Header. readAll drains the wrapped body and reports the bytes passed along with the
 * final code. Each case is repeated with several read sizes, since what has to be held back
 * depends on where reads fall.
 */
#include "proxy/verifying_body.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64.h"
#include "checksum/checksum.h"

namespace tarvel::proxy {
namespace {

namespace asio = boost::asio;
using checksum::Algorithm;

// Gives its text in pieces of at most `piece` bytes, the end apart from the last bytes, and
// fills the trailer only once it has ended, as a decoder does.
class PayloadBody final : public http::Body {
 public:
  // A null trailer or an empty trailerValue leaves the header untouched, which is how the missing
  // trailer value is staged.
  PayloadBody(std::string text, std::size_t piece, std::shared_ptr<http::Header> trailer,
              std::string trailerValue)
      : text_(std::move(text)),
        piece_(piece),
        trailer_(std::move(trailer)),
        value_(std::move(trailerValue)) {}
  asio::awaitable<http::ReadResult> Read(std::span<char> dst) override {
    // With 43 bytes of text, pieces of 7 and a large dst, six reads give 7 bytes and the seventh
    // gives 1. The eighth finds nothing left and reports the end.
    const std::size_t n = std::min({dst.size(), piece_, text_.size() - at_});
    text_.copy(dst.data(), n, at_);
    at_ += n;
    if (n > 0) co_return http::ReadResult{n, {}};
    // Set before the end is returned, so whoever sees the end can already look the value up.
    if (trailer_ && !value_.empty()) trailer_->Set("X-Amz-Checksum-Crc32c", value_);
    co_return http::ReadResult{0, http::End()};
  }
  asio::awaitable<http::error_code> Close() override { co_return http::error_code{}; }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::shared_ptr<http::Header> trailer_;
  std::string value_;
};

// Gives the raw digest bytes, the form Declarations takes; a trailer value needs EncodeBase64 on
// top.
std::string digestOf(Algorithm a, std::string_view text) {
  checksum::Checksum c(a);
  c.Update(text);
  return c.Digest();
}

struct Outcome {
  std::string passed;  // what the body gave before its end or failure
  http::error_code ec;
};

Outcome readAll(http::Body& body, std::size_t readSize) {
  asio::io_context ioc;
  auto f = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<Outcome> {
        Outcome o;
        std::string buf(readSize, '\0');
        // The cap keeps a body that never ends from hanging the test. The code then stays empty,
        // which fails both the end check and the mismatch check.
        for (int i = 0; i < 100000; ++i) {
          auto r = co_await body.Read(std::span<char>(buf.data(), buf.size()));
          // Appended before the code is looked at, because a read may return bytes together with
          // its end or error.
          o.passed.append(buf.data(), r.n);
          if (r.ec) {
            o.ec = r.ec;
            break;
          }
        }
        co_return o;
      },
      asio::use_future);
  ioc.run();
  // Ready once run() has returned; get() also rethrows what the coroutine threw.
  return f.get();
}

TEST(VerifyingBody, PassesAMatchAndHoldsBackTheEndOfAMismatch) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const std::string crc32 = digestOf(Algorithm::kCRC32, text);
  const std::string md5 = digestOf(Algorithm::kMD5, text);
  const std::string crc32c = EncodeBase64(digestOf(Algorithm::kCRC32C, text));
  // A real CRC32 of another text, so it has the right length and differs only in value.
  const std::string wrong32 = digestOf(Algorithm::kCRC32, "other");

  const struct {
    const char* name;
    std::string payload;
    // The checksum comes first, the MD5 second. A third member of true in DeclaredChecksum means
    // that the value arrives in the trailer, so the value given here is empty.
    Declarations declared;
    std::string trailerValue;  // CRC32C in the trailer
    // Empty when the body should end normally.
    std::optional<Algorithm> mismatch;
  } cases[] = {
      {"header checksum",
       text,
       {DeclaredChecksum{Algorithm::kCRC32, crc32}, std::nullopt},
       "",
       std::nullopt},
      {"header checksum and MD5",
       text,
       {DeclaredChecksum{Algorithm::kCRC32, crc32}, md5},
       "",
       std::nullopt},
      {"trailer checksum",
       text,
       {DeclaredChecksum{Algorithm::kCRC32C, "", true}, std::nullopt},
       crc32c,
       std::nullopt},
      {"empty payload",
       "",
       {DeclaredChecksum{Algorithm::kCRC32, digestOf(Algorithm::kCRC32, "")}, std::nullopt},
       "",
       std::nullopt},
      {"wrong header checksum",
       text,
       {DeclaredChecksum{Algorithm::kCRC32, wrong32}, std::nullopt},
       "",
       Algorithm::kCRC32},
      {"wrong MD5",
       text,
       {DeclaredChecksum{Algorithm::kCRC32, crc32}, std::string(16, 'x')},
       "",
       Algorithm::kMD5},
      {"wrong trailer checksum",
       text,
       {DeclaredChecksum{Algorithm::kCRC32C, "", true}, std::nullopt},
       "AAAAAA==",
       Algorithm::kCRC32C},
      {"trailer value missing",
       text,
       {DeclaredChecksum{Algorithm::kCRC32C, "", true}, std::nullopt},
       "",
       Algorithm::kCRC32C},
      {"wrong checksum of an empty payload",
       "",
       {DeclaredChecksum{Algorithm::kCRC32, wrong32}, std::nullopt},
       "",
       Algorithm::kCRC32},
  };
  // Reads of one byte, of less than a piece and of more than the whole payload.
  for (const std::size_t readSize : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(readSize));
      // Fresh for each case, or a value from an earlier one could stand in for a missing trailer.
      auto trailer = std::make_shared<http::Header>();
      auto body =
          VerifyingBody(std::make_unique<PayloadBody>(c.payload, 7, trailer, c.trailerValue),
                        c.declared, trailer);
      const Outcome got = readAll(*body, readSize);
      if (!c.mismatch) {
        EXPECT_TRUE(http::IsEnd(got.ec)) << got.ec.message();
        EXPECT_EQ(got.passed, c.payload);
        continue;
      }
      EXPECT_EQ(MismatchedAlgorithm(got.ec), c.mismatch) << got.ec.message();
      // Never the whole payload: the store must not see an upload it could complete.
      EXPECT_LT(got.passed.size(), std::max<std::size_t>(c.payload.size(), 1));
      EXPECT_EQ(got.passed, c.payload.substr(0, got.passed.size()));
    }
  }
  // An error from elsewhere names no algorithm, so callers can ask about any code.
  EXPECT_EQ(MismatchedAlgorithm(make_error_code(boost::system::errc::bad_message)), std::nullopt);
}

}  // namespace
}  // namespace tarvel::proxy
