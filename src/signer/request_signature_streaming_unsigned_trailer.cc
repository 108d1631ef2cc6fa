/*
 * Frames a body as chunks with bare hex sizes and a plain trailer, for a request whose headers are
 * signed already. StreamingUnsignedV4 sets the declared length and wraps the body; while that is
 * read, the two frame methods put sizes and line ends around the payload. The length functions
 * must match those bytes exactly.
 */
#include "signer/request_signature_streaming_unsigned_trailer.h"

#include <charconv>

namespace tarvel::signer {
namespace {

void appendHexNumber(std::string& out, std::size_t n) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, r.ptr);
}

}  // namespace

http::Request& StreamingUnsignedV4(http::Request& req, const SigningConfig& cfg,
                                   std::int64_t dataLen) {
  std::shared_ptr<http::Header> trailer;
  if (cfg.trailer && !cfg.trailer->Empty()) trailer = cfg.trailer;
  req.transferEncoding = {"aws-chunked"};
  if (!cfg.sessionToken.empty() && req.header.Get("x-amz-s3session-token").empty()) {
    req.header.Set("X-Amz-Security-Token", cfg.sessionToken);
  }
  // Header signing sets this from the same cfg.time; a different value here would break the
  // signature already made.
  req.header.Set("X-Amz-Date", amzDate(cfg.time));
  req.contentLength = UnsignedStreamLength(dataLen, kChunkSize, trailer.get());
  if (!req.body) req.body = std::make_unique<http::StringBody>("");
  req.trailer = nullptr;
  req.body =
      std::make_unique<StreamingUnsignedReader>(std::move(req.body), dataLen, std::move(trailer));
  return req;
}

std::int64_t UnsignedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                  const http::Header* trailer) {
  if (dataLen <= 0) return 0;
  std::int64_t n = dataLen / chunkSize * UnsignedChunkLength(chunkSize);
  if (const std::int64_t rest = dataLen % chunkSize; rest > 0) n += UnsignedChunkLength(rest);
  n += UnsignedChunkLength(0);
  // The trailer ends in CRLF CRLF, and one of the two is already counted by
  // UnsignedChunkLength(0).
  if (trailer && !trailer->Empty()) n += trailerLinesLength(*trailer) + 2;
  return n;
}

std::int64_t UnsignedChunkLength(std::int64_t chunkDataSize) {
  // Size line and data, each with its CRLF: 65536 bytes give 5 + 2 + 65536 + 2 = 65545, the final
  // chunk 1 + 2 + 0 + 2 = 5.
  return hexDigits(chunkDataSize) + 2 + chunkDataSize + 2;
}

StreamingUnsignedReader::StreamingUnsignedReader(std::unique_ptr<http::Body> base,
                                                 std::int64_t contentLen,
                                                 std::shared_ptr<http::Header> trailer)
    : ChunkFramer(std::move(base), contentLen, std::move(trailer)) {}

void StreamingUnsignedReader::frameChunk(std::size_t n, bool crlf) {
  appendHexNumber(head(), n);
  head().append("\r\n");
  if (crlf) tail().append("\r\n");
}

void StreamingUnsignedReader::frameTrailer(const http::Header& trailer) {
  appendTrailerLines(tail(), trailer);
  tail().append("\r\n\r\n");
}

}  // namespace tarvel::signer
