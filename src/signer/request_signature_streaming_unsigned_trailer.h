// Unsigned aws-chunked framing with a trailer: the body after header signing, when the request
// has trailers. Chunks of 64 KiB framed with their length, the final zero-length chunk, then the
// trailer lines; nothing is signed here.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/message.h"
#include "signer/chunk_framer.h"
#include "signer/signing_config.h"
#include "signer/utils.h"

namespace tarvel::signer {

// Frames the request in place: transfer codings "aws-chunked", X-Amz-Security-Token and
// X-Amz-Date as header signing set them (from cfg.sessionToken and cfg.time), the declared
// length of the framed body, cfg.trailer moved into the new body (the request's own trailer
// set is dropped). `dataLen` is the plain payload length.
http::Request& StreamingUnsignedV4(http::Request& req, const SigningConfig& cfg,
                                   std::int64_t dataLen);
// Declared length of the framed body; 0 when dataLen <= 0.
std::int64_t UnsignedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                  const http::Header* trailer);
std::int64_t UnsignedChunkLength(std::int64_t chunkDataSize);

class StreamingUnsignedReader final : public ChunkFramer {
 public:
  StreamingUnsignedReader(std::unique_ptr<http::Body> base, std::int64_t contentLen,
                          std::shared_ptr<http::Header> trailer);

 private:
  void frameChunk(std::size_t n, bool crlf) override;
  void frameTrailer(const http::Header& trailer) override;
};

}  // namespace tarvel::signer
