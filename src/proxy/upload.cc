#include "proxy/upload.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "proxy/context_key.h"
#include "proxy/limit_reader.h"
#include "proxy/trailers.h"
#include "proxy/verified_upload.h"
#include "signer/chunked_decoder.h"

namespace tarvel::proxy {
namespace {

constexpr std::string_view kStreamingPrefix = "STREAMING-AWS4-";
constexpr std::string_view kUnsignedPayloadTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// A signed streaming upload: the client's framing is taken off and the plain payload cut to
// its declared length, which the rewrite step frames and signs again.
std::optional<Refusal> prepareStreaming(http::Request& r, signer::AwsChunkedMode mode) {
  // Without a length the upload cannot be signed again.
  const auto n = DecodedContentLength(r.header);
  if (!n) return BadDecodedLength();
  r.attrs.Set(kStreamingLengthKey, *n);

  std::unique_ptr<http::Body> body = TakeBody(r);
  std::vector<std::string> names;
  std::shared_ptr<http::Header> trailer;
  if (mode != signer::AwsChunkedMode::kSigned) {
    auto announced = signer::AnnouncedTrailerNames(r.header);
    if (!announced) return Refusal{400, "Bad request: " + announced.error().message()};
    names = std::move(*announced);
    if (!names.empty()) {
      auto pending = signer::PendingTrailer(names);
      if (!pending) return Refusal{400, "Bad request: " + pending.error().message()};
      trailer = std::move(*pending);
    }
  }
  // The signer announces the trailer it frames.
  r.header.Del("X-Amz-Trailer");
  r.trailer = trailer;
  r.body = std::make_unique<limitReaderWithDrain>(
      std::make_unique<signer::ChunkedDecoder>(std::move(body), mode, std::move(names),
                                               std::move(trailer)),
      *n, true);
  return std::nullopt;
}

// HTTP trailers on an ordinary request: header signing frames the body as unsigned aws-chunked
// with the trailer, which needs the payload length before the body.
std::optional<Refusal> prepareTrailers(http::Request& r) {
  const auto length = TrailerPayloadLength(r);
  if (!length) return length.error();
  auto pending = signer::PendingTrailer(TrailerNames(*r.trailer));
  if (!pending) return Refusal{400, "Bad request: " + pending.error().message()};

  r.body = std::make_unique<TrailerCopy>(
      std::make_unique<limitReaderWithDrain>(TakeBody(r), *length, true), r.trailer, *pending);
  r.trailer = std::move(*pending);
  r.contentLength = *length;
  r.header.Del("X-Amz-Trailer");
  r.header.Set("X-Amz-Content-Sha256", kUnsignedPayloadTrailer);
  return std::nullopt;
}

}  // namespace

Refusal BadDecodedLength() {
  return Refusal{400, "Bad request: invalid X-Amz-Decoded-Content-Length header", {}, {},
                 metrics::Refusal::kLength};
}

boost::system::result<std::int64_t, Refusal> TrailerPayloadLength(const http::Request& r) {
  using Length = boost::system::result<std::int64_t, Refusal>;
  if (r.contentLength >= 0) return Length(boost::system::in_place_value, r.contentLength);
  if (r.header.Get("X-Amz-Decoded-Content-Length").empty()) {
    return Refusal{411,
                   "Length required: a request with trailers needs X-Amz-Decoded-Content-Length",
                   {}, {}, metrics::Refusal::kLength};
  }
  const auto n = DecodedContentLength(r.header);
  if (!n) return BadDecodedLength();
  return Length(boost::system::in_place_value, *n);
}

std::vector<std::string> TrailerNames(const http::Header& trailer) {
  std::vector<std::string> names;
  for (const auto& f : trailer.Fields()) names.push_back(LowerASCII(f.name));
  return names;
}

std::unique_ptr<http::Body> TakeBody(http::Request& r) {
  return r.body ? std::move(r.body) : std::make_unique<http::StringBody>("");
}

void RefuseTrailerFields(http::Request& r) {
  r.body = std::make_unique<TrailerCopy>(TakeBody(r), std::move(r.trailer),
                                         std::make_shared<http::Header>());
  r.trailer = nullptr;
}

std::optional<std::int64_t> DecodedContentLength(const http::Header& h) {
  // Base 10 with an optional "+", nothing else; nothing on overflow.
  std::string_view s = h.Get("X-Amz-Decoded-Content-Length");
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

std::optional<Refusal> PrepareUpload(http::Request& r, ChecksumMode checksums) {
  if (checksums == ChecksumMode::kVerify) return PrepareVerifiedUpload(r);
  const auto sha = r.header.Get("X-Amz-Content-Sha256");
  // Unknown markers were refused; an unsigned trailer upload goes as it came.
  const auto mode = signer::AwsChunkedModeOf(sha);
  const bool decoded = mode && sha.starts_with(kStreamingPrefix);
  if (!decoded && r.trailer && !r.trailer->Empty()) return prepareTrailers(r);
  if (r.trailer) RefuseTrailerFields(r);
  if (decoded) return prepareStreaming(r, *mode);
  return std::nullopt;
}

}  // namespace tarvel::proxy
