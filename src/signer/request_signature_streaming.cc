#include "signer/request_signature_streaming.h"

#include <charconv>

#include "signer/request_signature_v4.h"

namespace tarvel::signer {
namespace {

constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kStreamingPayloadTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
constexpr std::int64_t kSignatureLength = 64;

http::Request& streamingSign(http::Request& req, std::string_view accessKeyID,
                             std::string_view secretAccessKey, std::string_view sessionToken,
                             std::string_view region, std::int64_t dataLen,
                             Clock::time_point reqTime, std::unique_ptr<Hasher> hasher,
                             std::string_view service) {
  prepareStreamingRequest(req, sessionToken, dataLen, reqTime);
  if (!req.body) req.body = std::make_unique<http::StringBody>("");
  std::shared_ptr<http::Header> trailer;
  if (req.trailer && !req.trailer->Empty()) trailer = std::move(req.trailer);
  req.trailer = nullptr;
  auto reader =
      std::make_unique<StreamingReader>(std::move(req.body), secretAccessKey, region, service,
                                        reqTime, dataLen, std::move(trailer), std::move(hasher));
  reader->setSeedSignature(req);
  reader->setStreamingAuthHeader(req, accessKeyID);
  req.body = std::move(reader);
  return req;
}

void buildStringToSign(std::string& out, std::string_view algorithm, std::string_view amzDate,
                       std::string_view scope, std::string_view previousSignature) {
  out.clear();
  out.append(algorithm).append("\n").append(amzDate).append("\n").append(scope).append("\n");
  out.append(previousSignature).append("\n");
}

}  // namespace

http::Request& StreamingSignV4(http::Request& req, std::string_view accessKeyID,
                               std::string_view secretAccessKey, std::string_view sessionToken,
                               std::string_view region, std::int64_t dataLen,
                               Clock::time_point reqTime, std::unique_ptr<Hasher> hasher) {
  return streamingSign(req, accessKeyID, secretAccessKey, sessionToken, region, dataLen, reqTime,
                       std::move(hasher), "s3");
}

http::Request& StreamingSignV4Express(http::Request& req, std::string_view accessKeyID,
                                      std::string_view secretAccessKey,
                                      std::string_view sessionToken, std::string_view region,
                                      std::int64_t dataLen, Clock::time_point reqTime,
                                      std::unique_ptr<Hasher> hasher) {
  return streamingSign(req, accessKeyID, secretAccessKey, sessionToken, region, dataLen, reqTime,
                       std::move(hasher), "s3express");
}

void prepareStreamingRequest(http::Request& req, std::string_view sessionToken,
                             std::int64_t dataLen, Clock::time_point reqTime) {
  if (req.trailer && !req.trailer->Empty()) {
    req.header.Set("X-Amz-Content-Sha256", kStreamingPayloadTrailer);
    std::string seen;  // "\n"-separated lower-case names already added
    for (const auto& f : req.trailer->Fields()) {
      std::string name = f.name;
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (seen.find("\n" + name + "\n") != std::string::npos) continue;
      seen.append("\n").append(name).append("\n");
      req.header.Add("X-Amz-Trailer", name);
    }
    req.transferEncoding = {"aws-chunked"};
  } else {
    req.header.Set("X-Amz-Content-Sha256", kStreamingPayload);
  }
  if (!sessionToken.empty()) req.header.Set("X-Amz-Security-Token", sessionToken);
  req.header.Set("X-Amz-Date", amzDate(reqTime));
  req.contentLength = getStreamLength(dataLen, kChunkSize, req.trailer.get());
  // A client's Content-Length would otherwise be signed while the framed length is sent; with
  // no declared length the body goes chunked and no Content-Length is sent at all.
  if (req.header.Has("Content-Length")) {
    if (req.contentLength > 0) {
      req.header.Set("Content-Length", std::to_string(req.contentLength));
    } else {
      req.header.Del("Content-Length");
    }
  }
  req.header.Set("x-amz-decoded-content-length", std::to_string(dataLen));
}

std::int64_t getStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                             const http::Header* trailer) {
  if (dataLen <= 0) return 0;
  return framedStreamLength(dataLen, chunkSize, trailer);
}

std::int64_t framedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                const http::Header* trailer) {
  std::int64_t n = dataLen / chunkSize * getSignedChunkLength(chunkSize);
  if (const std::int64_t rest = dataLen % chunkSize; rest > 0) n += getSignedChunkLength(rest);
  n += getSignedChunkLength(0);
  if (trailer && !trailer->Empty()) {
    // "x-amz-trailer-signature:", the signature, CRLF CRLF, and the CRLF before it that the
    // final chunk does not end with.
    n += trailerLinesLength(*trailer) + 24 + kSignatureLength + 2 + 2;
  }
  return n;
}

std::int64_t getSignedChunkLength(std::int64_t chunkDataSize) {
  return hexDigits(chunkDataSize) + 17 + kSignatureLength + 2 + chunkDataSize + 2;
}

void buildChunkHeader(std::string& out, std::size_t n, std::string_view signature) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, r.ptr).append(";chunk-signature=").append(signature).append("\r\n");
}

void buildChunkStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                            std::string_view previousSignature, std::string_view checksum) {
  buildStringToSign(out, "AWS4-HMAC-SHA256-PAYLOAD", amzDate, scope, previousSignature);
  out.append(kEmptySHA256).append("\n").append(checksum);
}

void buildTrailerChunkStringToSign(std::string& out, std::string_view amzDate,
                                   std::string_view scope, std::string_view previousSignature,
                                   std::string_view checksum) {
  buildStringToSign(out, "AWS4-HMAC-SHA256-TRAILER", amzDate, scope, previousSignature);
  out.append(checksum);
}

std::string buildChunkSignature(std::string_view checksum, Clock::time_point reqTime,
                                std::string_view region, std::string_view previousSignature,
                                std::string_view secretAccessKey, std::string_view service) {
  std::string sts;
  buildChunkStringToSign(sts, amzDate(reqTime), getScope(region, reqTime, service),
                         previousSignature, checksum);
  return getSignature(getSigningKey(secretAccessKey, region, reqTime, service), sts);
}

std::string buildTrailerChunkSignature(std::string_view checksum, Clock::time_point reqTime,
                                       std::string_view region, std::string_view previousSignature,
                                       std::string_view secretAccessKey, std::string_view service) {
  std::string sts;
  buildTrailerChunkStringToSign(sts, amzDate(reqTime), getScope(region, reqTime, service),
                                previousSignature, checksum);
  return getSignature(getSigningKey(secretAccessKey, region, reqTime, service), sts);
}

StreamingReader::StreamingReader(std::unique_ptr<http::Body> base, std::string_view secretAccessKey,
                                 std::string_view region, std::string_view service,
                                 Clock::time_point reqTime, std::int64_t contentLen,
                                 std::shared_ptr<http::Header> trailer,
                                 std::unique_ptr<Hasher> hasher)
    : ChunkFramer(std::move(base), contentLen, std::move(trailer)),
      region_(region),
      service_(service),
      reqTime_(reqTime),
      amzDate_(amzDate(reqTime)),
      scope_(getScope(region, reqTime, service)),
      signingKey_(getSigningKey(secretAccessKey, region, reqTime, service)),
      sh256_(std::move(hasher)) {
  digest_.reserve(64);
  checksum_.reserve(2 * kSignatureLength);
  prevSignature_.reserve(kSignatureLength);
  stringToSign_.reserve(512);
}

void StreamingReader::setSeedSignature(http::Request& req) {
  const std::string canonicalRequest =
      getCanonicalRequest(req, streamingExcludedHeaders, getHashedPayload(req));
  const std::string stringToSign = getStringToSignV4(reqTime_, region_, canonicalRequest, service_);
  seedSignature_ = getSignature(signingKey_, stringToSign);
  prevSignature_ = seedSignature_;
}

void StreamingReader::setStreamingAuthHeader(http::Request& req,
                                             std::string_view accessKeyID) const {
  std::string auth = "AWS4-HMAC-SHA256 Credential=";
  auth.append(GetCredential(accessKeyID, region_, reqTime_, service_));
  auth.append(",SignedHeaders=").append(getSignedHeaders(req, streamingExcludedHeaders));
  auth.append(",Signature=").append(seedSignature_);
  req.header.Set("Authorization", auth);
}

// The signature over stringToSign_, chained: it becomes prevSignature_.
void StreamingReader::signInto(std::string& signature) {
  const Digest mac = sumHMAC(asText(signingKey_), stringToSign_);
  signature.clear();
  AppendHex(signature, asText(mac));
}

void StreamingReader::frameChunk(std::size_t n, bool crlf) {
  sh256_->Reset();
  sh256_->Write(std::string_view(chunk(), n));
  digest_.clear();
  sh256_->Sum(digest_);
  checksum_.clear();
  AppendHex(checksum_, digest_);
  buildChunkStringToSign(stringToSign_, amzDate_, scope_, prevSignature_, checksum_);
  signInto(prevSignature_);

  std::string& b = out();
  buildChunkHeader(b, n, prevSignature_);
  b.append(chunk(), n);
  if (crlf) b.append("\r\n");
}

void StreamingReader::frameTrailer(const http::Header& trailer) {
  std::string& b = out();
  const std::size_t start = b.size();
  appendTrailerLines(b, trailer);
  sh256_->Reset();
  sh256_->Write(std::string_view(b).substr(start));
  digest_.clear();
  sh256_->Sum(digest_);
  checksum_.clear();
  AppendHex(checksum_, digest_);
  buildTrailerChunkStringToSign(stringToSign_, amzDate_, scope_, prevSignature_, checksum_);
  signInto(prevSignature_);
  b.append("\r\nx-amz-trailer-signature:").append(prevSignature_).append("\r\n\r\n");
}

boost::asio::awaitable<http::error_code> StreamingReader::Close() {
  if (sh256_) {
    sh256_->Close();
    sh256_.reset();
  }
  co_return co_await ChunkFramer::Close();
}

}  // namespace tarvel::signer
