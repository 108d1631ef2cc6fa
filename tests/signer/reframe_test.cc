// A signed aws-chunked upload decoded and framed again under another key, as the gateway
// does it: every payload byte and the trailer values survive both passes.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "signer/chunked_decoder.h"
#include "signer/request_signature_streaming.h"
#include "signer_testing.h"

namespace tarvel::signer {
namespace {

using testing::NewHasher;
using testing::ParseAmzDate;
using testing::Run;

std::string payloadOf(std::size_t n) {
  std::string p(n, '\0');
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return p;
}

// The body source stands behind a request that is framed with the given key.
http::Request frame(std::unique_ptr<http::Body> source, std::int64_t length,
                    std::string_view secret, std::shared_ptr<http::Header> trailer) {
  http::Request req;
  req.method = "PUT";
  req.url = *boost::urls::parse_uri("https://s3.example.test/bucket/key");
  req.host = "s3.example.test";
  req.contentLength = length;
  req.body = std::move(source);
  req.header.Set("X-Amz-Content-Sha256", trailer ? "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
                                                 : "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  req.trailer = std::move(trailer);
  const SigningConfig cfg{.accessKeyID = "AKID",
                          .secretAccessKey = secret,
                          .region = "us-east-1",
                          .time = ParseAmzDate("20261215T120000Z"),
                          .trailer = req.trailer};
  StreamingSignV4(req, cfg, length, NewHasher());
  return req;
}

std::unique_ptr<http::Body> decoder(http::Request& framed, std::shared_ptr<http::Header> into) {
  const bool withTrailer = into != nullptr;
  return std::make_unique<ChunkedDecoder>(
      std::move(framed.body),
      withTrailer ? AwsChunkedMode::kSignedTrailer : AwsChunkedMode::kSigned,
      withTrailer ? std::vector<std::string>{"x-amz-checksum-crc32"} : std::vector<std::string>{},
      std::move(into));
}

// Reads the body to its end through destinations of the given sizes in turn.
std::pair<std::string, http::error_code> drain(http::Body& body, std::vector<std::size_t> sizes) {
  return testing::Run([&]() -> boost::asio::awaitable<std::pair<std::string, http::error_code>> {
    std::string out, buf(1 << 17, '\0');
    for (std::size_t i = 0;; ++i) {
      auto r = co_await body.Read(std::span<char>(buf.data(), sizes[i % sizes.size()]));
      out.append(buf.data(), r.n);
      if (http::IsEnd(r.ec)) co_return std::pair{out, http::error_code{}};
      if (r.ec) co_return std::pair{out, r.ec};
    }
  }());
}

TEST(Reframe, PendingTrailerNeedsKnownLengths) {
  auto known = PendingTrailer({"x-amz-checksum-crc64nvme", "x-amz-checksum-sha256"});
  ASSERT_TRUE(known);
  EXPECT_EQ((*known)->Get("X-Amz-Checksum-Crc64nvme").size(), 12u);
  EXPECT_EQ((*known)->Get("X-Amz-Checksum-Sha256").size(), 44u);
  auto unknown = PendingTrailer({"x-amz-checksum-crc32", "x-amz-meta-late"});
  ASSERT_TRUE(unknown.has_error());
  EXPECT_EQ(unknown.error().message(),
            "aws-chunked: trailer \"x-amz-meta-late\" has no length known in advance");
}

TEST(Reframe, PayloadAndTrailerSurviveTwoPasses) {
  for (bool withTrailer : {false, true}) {
    for (std::size_t size : {0u, 1u, 8191u, 65535u, 65536u, 65537u, (3u << 20) + 5}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << (withTrailer ? " with trailer" : ""));
      const std::string payload = payloadOf(size);
      std::shared_ptr<http::Header> clientTrailer, decoded, reDecoded;
      if (withTrailer) {
        clientTrailer = std::make_shared<http::Header>();
        clientTrailer->Set("X-Amz-Checksum-Crc32", "AAAAAA==");
        decoded = *PendingTrailer({"x-amz-checksum-crc32"});  // the value comes with the body
        reDecoded = std::make_shared<http::Header>();
      }
      const auto length = static_cast<std::int64_t>(size);

      // The client's upload, as it arrives.
      http::Request client = frame(std::make_unique<http::StringBody>(payload), length,
                                   "client-secret", clientTrailer);
      // The gateway: decode, then frame under its own key, the trailer values carried over.
      http::Request gateway = frame(decoder(client, decoded), length, "gateway-secret", decoded);
      // What the upstream is told it gets is what it gets.
      auto [wire, wireEc] = drain(*gateway.body, {65536});
      ASSERT_FALSE(wireEc) << wireEc.message();
      // An empty payload declares no length (0) and goes out with transfer chunking.
      if (size > 0) {
        EXPECT_EQ(static_cast<std::int64_t>(wire.size()), gateway.contentLength);
      }
      testing::Run(gateway.body->Close());
      gateway.body = std::make_unique<http::StringBody>(wire);
      auto up = decoder(gateway, reDecoded);
      auto [got, ec] = drain(*up, {1, 7, 4096, 65536, 65537, 100000});
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(got == payload) << "payload differs, " << got.size() << " bytes";
      if (withTrailer) {
        EXPECT_EQ(reDecoded->Get("X-Amz-Checksum-Crc32"), "AAAAAA==");
      }
      testing::Run(up->Close());
    }
  }
}

}  // namespace
}  // namespace tarvel::signer
