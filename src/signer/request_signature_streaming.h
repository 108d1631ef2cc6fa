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
#include "signer/utils.h"

namespace tarvel::signer {

// Changes the request in place: headers, declared length (the framed length; a Content-Length
// header is set to it too, or removed when no length is declared, so that the seed signature
// covers what is sent), transfer codings, trailer set and body. `dataLen` is the plain payload
// length; the reader owns `hasher` and closes it when it is closed. Service "s3".
http::Request& StreamingSignV4(http::Request& req, std::string_view accessKeyID,
                               std::string_view secretAccessKey, std::string_view sessionToken,
                               std::string_view region, std::int64_t dataLen,
                               Clock::time_point reqTime, std::unique_ptr<Hasher> hasher);
// The same with the service "s3express".
http::Request& StreamingSignV4Express(http::Request& req, std::string_view accessKeyID,
                                      std::string_view secretAccessKey,
                                      std::string_view sessionToken, std::string_view region,
                                      std::int64_t dataLen, Clock::time_point reqTime,
                                      std::unique_ptr<Hasher> hasher);

void prepareStreamingRequest(http::Request& req, std::string_view sessionToken,
                             std::int64_t dataLen, Clock::time_point reqTime);
// Declared length of the framed body; 0 when dataLen <= 0.
std::int64_t getStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                             const http::Header* trailer);
// The framed body's length for any dataLen >= 0: an empty payload still has its final chunk.
std::int64_t framedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                const http::Header* trailer);
std::int64_t getSignedChunkLength(std::int64_t chunkDataSize);

// "<hex n>;chunk-signature=<signature>\r\n", appended.
void buildChunkHeader(std::string& out, std::size_t n, std::string_view signature);
// The strings to sign of a chunk and of the trailer, written into out (replacing it).
// `checksum` is the lower-case hex SHA-256 of the chunk's payload or of the trailer lines.
void buildChunkStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                            std::string_view previousSignature, std::string_view checksum);
void buildTrailerChunkStringToSign(std::string& out, std::string_view amzDate,
                                   std::string_view scope, std::string_view previousSignature,
                                   std::string_view checksum);
std::string buildChunkSignature(std::string_view checksum, Clock::time_point reqTime,
                                std::string_view region, std::string_view previousSignature,
                                std::string_view secretAccessKey, std::string_view service);
std::string buildTrailerChunkSignature(std::string_view checksum, Clock::time_point reqTime,
                                       std::string_view region, std::string_view previousSignature,
                                       std::string_view secretAccessKey, std::string_view service);

class StreamingReader final : public ChunkFramer {
 public:
  StreamingReader(std::unique_ptr<http::Body> base, std::string_view secretAccessKey,
                  std::string_view region, std::string_view service, Clock::time_point reqTime,
                  std::int64_t contentLen, std::shared_ptr<http::Header> trailer,
                  std::unique_ptr<Hasher> hasher);

  // Hands the hasher back (once), then closes the source body.
  boost::asio::awaitable<http::error_code> Close() override;

  // setSeedSignature: signs the request's headers; the chain starts from it.
  void setSeedSignature(http::Request& req);
  // setStreamingAuthHeader.
  void setStreamingAuthHeader(http::Request& req, std::string_view accessKeyID) const;

  const std::string& seedSignature() const { return seedSignature_; }

 private:
  void frameChunk(std::size_t n, bool crlf) override;       // signChunk
  void frameTrailer(const http::Header& trailer) override;  // addSignedTrailer
  void signInto(std::string& signature);

  std::string region_;
  std::string service_;
  Clock::time_point reqTime_;
  std::string amzDate_;
  std::string scope_;
  Digest signingKey_;  // the same for every chunk of the upload
  std::string seedSignature_;
  std::string prevSignature_;
  std::unique_ptr<Hasher> sh256_;
  // Reused for every chunk.
  std::string digest_;
  std::string checksum_;
  std::string stringToSign_;
};

}  // namespace tarvel::signer
