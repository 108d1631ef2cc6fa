// Signed aws-chunked streaming: the request's headers are signed with a seed signature and its
// body is re-framed into 64 KiB chunks, each signed with a signature chained to the one before,
// then the final chunk and, with trailers, a signed trailer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "signer/chunk_framer.h"
#include "signer/hasher.h"
#include "signer/signing_config.h"
#include "signer/utils.h"

namespace tarvel::signer {

// Changes the request in place: headers, declared length (the framed length; a Content-Length
// header is set to it too, or removed when no length is declared, so that the seed signature
// covers what is sent), canonical query, transfer codings, trailer set (cfg.trailer is signed
// after the final chunk; the request's own set is dropped) and body. `dataLen` is the plain
// payload length; the reader owns `hasher` and closes it when it is closed.
http::Request& StreamingSignV4(http::Request& req, const SigningConfig& cfg, std::int64_t dataLen,
                               std::unique_ptr<Hasher> hasher);

// Declared length of the framed body; 0 when dataLen <= 0.
std::int64_t SignedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                const http::Header* trailer);
// The framed body's length for any dataLen >= 0: an empty payload still has its final chunk.
std::int64_t framedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                const http::Header* trailer);
std::int64_t SignedChunkLength(std::int64_t chunkDataSize);

// "<hex n>;chunk-signature=<signature>\r\n", appended.
void AppendChunkHeader(std::string& out, std::size_t n, std::string_view signature);
// The strings to sign of a chunk and of the trailer, appended. `checksum` is the lower-case hex
// SHA-256 of the chunk's payload or of the trailer lines.
void AppendChunkStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                             std::string_view previousSignature, std::string_view checksum);
void AppendTrailerStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                               std::string_view previousSignature, std::string_view checksum);

// What every chunk signature of one upload shares, and where its chain starts.
struct ChunkChain {
  std::string amzDate;
  std::string scope;
  HmacSha256Key signingKey;
  std::string seedSignature;
};

// Frames the payload of `base` into signed chunks, each signature chained to the one before.
class StreamingReader final : public ChunkFramer {
 public:
  StreamingReader(std::unique_ptr<http::Body> base, std::int64_t contentLen,
                  std::shared_ptr<http::Header> trailer, ChunkChain chain,
                  std::unique_ptr<Hasher> hasher);

  // Hands the hasher back (once), then closes the source body.
  boost::asio::awaitable<http::error_code> Close() override;

 private:
  void frameChunk(std::size_t n, bool crlf) override;
  void frameTrailer(const http::Header& trailer) override;
  // Signs stringToSign_ with the checksum of `data`; the signature becomes prevSignature_.
  void signNext(std::string_view data, bool trailer);

  ChunkChain chain_;  // its key is the same for every chunk of the upload
  std::string prevSignature_;
  std::unique_ptr<Hasher> sh256_;
  // Reused for every chunk.
  std::string digest_;
  std::string checksum_;
  std::string stringToSign_;
};

}  // namespace tarvel::signer
