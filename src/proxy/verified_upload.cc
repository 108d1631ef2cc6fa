#include "proxy/verified_upload.h"

#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "proxy/context_key.h"
#include "proxy/declared_checksums.h"
#include "proxy/limit_reader.h"
#include "proxy/trailers.h"
#include "proxy/upload.h"
#include "proxy/verifying_body.h"
#include "signer/chunked_decoder.h"

namespace tarvel::proxy {
namespace {

using signer::AwsChunkedMode;

constexpr std::string_view kSignedStreaming = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";

Refusal refusal(S3Error e) { return Refusal{e.status, e.message, {}, std::move(e)}; }

Refusal badRequest(std::string text) { return Refusal{400, "Bad request: " + text}; }

// Fields that describe the client's checksums or framing, which the store does not get.
void dropChecksumFields(http::Header& h) {
  h.DelIf([](std::string_view name) {
    return StartsWithFold(name, "X-Amz-Checksum-") && !EqualFold(name, "X-Amz-Checksum-Mode");
  });
  h.Del("X-Amz-Sdk-Checksum-Algorithm");
  h.Del("X-Amz-Trailer");
  h.Del("X-Amz-Decoded-Content-Length");
  // aws-chunked is the client's framing, taken off here; other codings are the payload's.
  std::string codings;
  for (auto v : h.Values("Content-Encoding")) {
    http::ForEachListItem(v, [&](std::string_view c) {
      if (!EqualFold(c, "aws-chunked")) codings.append(codings.empty() ? "" : ",").append(c);
    });
  }
  h.Del("Content-Encoding");
  if (!codings.empty()) h.Set("Content-Encoding", codings);
}

}  // namespace

std::optional<Refusal> PrepareVerifiedUpload(http::Request& r) {
  const auto mode = signer::AwsChunkedModeOf(r.header.Get("X-Amz-Content-Sha256"));
  const bool httpTrailer = !mode && r.trailer && !r.trailer->Empty();

  // The trailer's announced names: aws-chunked's X-Amz-Trailer, or HTTP's Trailer.
  std::vector<std::string> names;
  if (mode && *mode != AwsChunkedMode::kSigned) {
    auto announced = signer::AnnouncedTrailerNames(r.header);
    if (!announced) return badRequest(announced.error().message());
    names = std::move(*announced);
  } else if (httpTrailer) {
    names = TrailerNames(*r.trailer);
  }
  auto declared = ReadDeclarations(r.header, names);
  if (!declared) return refusal(declared.error());

  std::int64_t length = r.contentLength;
  if (mode) {
    const auto n = DecodedContentLength(r.header);
    if (!n) return BadDecodedLength();
    length = *n;
  } else if (httpTrailer) {
    const auto n = TrailerPayloadLength(r);
    if (!n) return n.error();
    length = *n;
  }

  // The payload, with the trailer's values where the checks will look for them.
  std::shared_ptr<http::Header> values;
  if (!names.empty()) {
    auto pending = signer::PendingTrailer(names);
    if (!pending) return badRequest(pending.error().message());
    values = std::move(*pending);
  }
  if (mode) {
    r.body = std::make_unique<limitReaderWithDrain>(
        std::make_unique<signer::ChunkedDecoder>(TakeBody(r), *mode, names, values), length,
        true);
  } else if (httpTrailer) {
    r.body = std::make_unique<TrailerCopy>(
        std::make_unique<limitReaderWithDrain>(TakeBody(r), length, true), r.trailer, values);
  } else if (r.trailer) {
    RefuseTrailerFields(r);
  }
  if (declared->checksum || declared->md5) {
    r.body = VerifyingBody(TakeBody(r), std::move(*declared), values);
  }

  // The client's chunks, signed or not, become the gateway's signed chunks, or a payload
  // signed in the header as the client's hash (or UNSIGNED-PAYLOAD) says.
  dropChecksumFields(r.header);
  r.trailer = nullptr;
  r.transferEncoding.clear();
  r.contentLength = length;
  // A Content-Length field the client sent measured its framing; the signature covers it.
  if (r.header.Has("Content-Length")) {
    if (length >= 0) {
      r.header.Set("Content-Length", std::to_string(length));
    } else {
      r.header.Del("Content-Length");
    }
  }
  if (mode && *mode != AwsChunkedMode::kUnsignedTrailer) {
    r.header.Set("X-Amz-Content-Sha256", kSignedStreaming);
    r.attrs.Set(kStreamingLengthKey, length);
  } else if (mode || httpTrailer) {
    r.header.Set("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
  }
  return std::nullopt;
}

}  // namespace tarvel::proxy
