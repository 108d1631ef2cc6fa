/*
 * Signs a request's headers and swaps its body for one that emits signed chunks. StreamingSignV4
 * settles the headers and the declared length, computes the seed signature over them, and last
 * wraps the body in a StreamingReader that starts from that seed. While the body is read, signNext
 * leaves its result in prevSignature_, the input of the next signature, so chunks must be framed
 * once and in order, with the trailer last. The length functions must count exactly the bytes that
 * frameChunk and frameTrailer append.
 */
#include "signer/request_signature_streaming.h"

#include <charconv>

#include "signer/request_signature_v4.h"

namespace tarvel::signer {
namespace {

constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kStreamingPayloadTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
constexpr std::int64_t kSignatureLength = 64;

// The request's headers for a signed upload: payload marker, announced trailer names, token,
// date and lengths.
void prepareStreamingRequest(http::Request& req, const SigningConfig& cfg, std::int64_t dataLen,
                             std::string_view amzDate, const http::Header* trailer) {
  if (trailer != nullptr) {
    req.header.Set("X-Amz-Content-Sha256", kStreamingPayloadTrailer);
    std::string seen;  // "\n"-separated lower-case names already added
    for (const auto& f : trailer->Fields()) {
      std::string name(f.name);
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // The newlines on both sides make this match whole names: after x-ab, seen is "\nx-ab\n",
      // and a search for "\nx-a\n" finds nothing.
      if (seen.find("\n" + name + "\n") != std::string::npos) continue;
      seen.append("\n").append(name).append("\n");
      req.header.Add("X-Amz-Trailer", name);
    }
    req.transferEncoding = {"aws-chunked"};
  } else {
    req.header.Set("X-Amz-Content-Sha256", kStreamingPayload);
  }
  if (!cfg.sessionToken.empty()) req.header.Set("X-Amz-Security-Token", cfg.sessionToken);
  req.header.Set("X-Amz-Date", amzDate);
  req.contentLength = SignedStreamLength(dataLen, kChunkSize, trailer);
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

// The lines every chunk's and the trailer's strings to sign begin with.
void appendStringToSign(std::string& out, std::string_view algorithm, std::string_view amzDate,
                        std::string_view scope, std::string_view previousSignature) {
  out.append(algorithm).append("\n").append(amzDate).append("\n").append(scope).append("\n");
  out.append(previousSignature).append("\n");
}

}  // namespace

http::Request& StreamingSignV4(http::Request& req, const SigningConfig& cfg, std::int64_t dataLen,
                               std::unique_ptr<Hasher> hasher) {
  std::shared_ptr<http::Header> trailer;
  // An empty set counts as no trailer, so that the payload marker, the announced names and the
  // framing agree.
  if (cfg.trailer && !cfg.trailer->Empty()) trailer = cfg.trailer;
  ChunkChain chain;
  chain.amzDate = amzDate(cfg.time);
  // A view into chain.amzDate, so it must not be used once chain has been moved into the reader.
  const std::string_view date = std::string_view(chain.amzDate).substr(0, 8);
  prepareStreamingRequest(req, cfg, dataLen, chain.amzDate, trailer.get());
  if (!req.body) req.body = std::make_unique<http::StringBody>("");
  req.trailer = nullptr;

  // The seed signature: the request's headers as they now stand.
  const std::string query = UseCanonicalQuery(req.url);
  const std::string path = req.url.path();
  SignedFields fields;
  // Authorization is among the excluded names, so a value left from before does not enter the
  // signature and is replaced below.
  CollectSignedFields(fields, req.header, streamingExcludedHeaders);
  std::string canonicalRequest;
  AppendCanonicalRequest(canonicalRequest, {.method = req.method,
                                            .path = path,
                                            .query = query,
                                            .host = SignedHost(req),
                                            .fields = &fields,
                                            .hashedPayload = HashedPayload(req.header)});
  AppendScope(chain.scope, date, cfg.region, cfg.service);
  std::string stringToSign;
  AppendStringToSign(stringToSign, chain.amzDate, chain.scope, canonicalRequest);
  chain.signingKey = SigningKey(cfg.secretAccessKey, date, cfg.region, cfg.service);
  AppendSignature(chain.seedSignature, chain.signingKey, stringToSign);

  std::string auth = "AWS4-HMAC-SHA256 Credential=";
  auth.append(cfg.accessKeyID).append("/").append(chain.scope);
  auth.append(",SignedHeaders=");
  AppendSignedHeaders(auth, fields);
  auth.append(",Signature=").append(chain.seedSignature);
  req.header.Set("Authorization", auth);

  req.body = std::make_unique<StreamingReader>(std::move(req.body), dataLen, std::move(trailer),
                                               std::move(chain), std::move(hasher));
  return req;
}

std::int64_t SignedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                const http::Header* trailer) {
  if (dataLen <= 0) return 0;
  return framedStreamLength(dataLen, chunkSize, trailer);
}

std::int64_t framedStreamLength(std::int64_t dataLen, std::int64_t chunkSize,
                                const http::Header* trailer) {
  // With 65536-byte chunks, 100000 bytes make one full chunk of 65626, a rest of 34464 framed as
  // 34553, and a final chunk of 86, together 100265. chunkSize must be above zero.
  std::int64_t n = dataLen / chunkSize * SignedChunkLength(chunkSize);
  if (const std::int64_t rest = dataLen % chunkSize; rest > 0) n += SignedChunkLength(rest);
  n += SignedChunkLength(0);
  if (trailer && !trailer->Empty()) {
    // "x-amz-trailer-signature:", the signature, CRLF CRLF, and the CRLF before it that the
    // final chunk does not end with.
    n += trailerLinesLength(*trailer) + 24 + kSignatureLength + 2 + 2;
  }
  return n;
}

std::int64_t SignedChunkLength(std::int64_t chunkDataSize) {
  // The 17 is the length of ";chunk-signature=", and the two 2s are the CRLFs after the header and
  // after the data. For 65536 bytes: 5 + 17 + 64 + 2 + 65536 + 2 = 65626.
  return hexDigits(chunkDataSize) + 17 + kSignatureLength + 2 + chunkDataSize + 2;
}

void AppendChunkHeader(std::string& out, std::size_t n, std::string_view signature) {
  // Sixteen digits hold a 64-bit size, so to_chars cannot run out of room; 65536 becomes "10000",
  // without a prefix.
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, r.ptr).append(";chunk-signature=").append(signature).append("\r\n");
}

void AppendChunkStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                             std::string_view previousSignature, std::string_view checksum) {
  appendStringToSign(out, "AWS4-HMAC-SHA256-PAYLOAD", amzDate, scope, previousSignature);
  // A fixed line stands between the previous signature and the payload's hash. The trailer's
  // string to sign has none, so the two layouts cannot share this step.
  out.append(kEmptySHA256).append("\n").append(checksum);
}

void AppendTrailerStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                               std::string_view previousSignature, std::string_view checksum) {
  appendStringToSign(out, "AWS4-HMAC-SHA256-TRAILER", amzDate, scope, previousSignature);
  out.append(checksum);
}

StreamingReader::StreamingReader(std::unique_ptr<http::Body> base, std::int64_t contentLen,
                                 std::shared_ptr<http::Header> trailer, ChunkChain chain,
                                 std::unique_ptr<Hasher> hasher)
    : ChunkFramer(std::move(base), contentLen, std::move(trailer)),
      chain_(std::move(chain)),
      sh256_(std::move(hasher)) {
  digest_.reserve(64);
  checksum_.reserve(2 * kSignatureLength);
  prevSignature_.reserve(kSignatureLength);
  // Read from chain_, because the parameter has already been moved from.
  prevSignature_ = chain_.seedSignature;
  stringToSign_.reserve(512);
}

void StreamingReader::signNext(std::string_view data, bool trailer) {
  // Reset before use, so the state in which the hasher was supplied does not matter.
  sh256_->Reset();
  sh256_->Write(data);
  digest_.clear();
  sh256_->Sum(digest_);
  checksum_.clear();
  AppendHex(checksum_, digest_);
  stringToSign_.clear();
  if (trailer) {
    AppendTrailerStringToSign(stringToSign_, chain_.amzDate, chain_.scope, prevSignature_,
                              checksum_);
  } else {
    AppendChunkStringToSign(stringToSign_, chain_.amzDate, chain_.scope, prevSignature_, checksum_);
  }
  // Cleared only now: the string to sign above has just read the old signature, and
  // AppendSignature appends.
  prevSignature_.clear();
  AppendSignature(prevSignature_, chain_.signingKey, stringToSign_);
}

// The header carries this chunk's own signature, so signing comes first. The header goes to head()
// and the line end to tail(), around the payload, which is not copied here. Without crlf, the line
// end is left for frameTrailer to write.
void StreamingReader::frameChunk(std::size_t n, bool crlf) {
  signNext(std::string_view(chunk(), n), /*trailer=*/false);
  AppendChunkHeader(head(), n, prevSignature_);
  if (crlf) tail().append("\r\n");
}

void StreamingReader::frameTrailer(const http::Header& trailer) {
  std::string& b = tail();
  // tail() may already hold bytes, and the signature must cover the trailer lines alone.
  const std::size_t start = b.size();
  appendTrailerLines(b, trailer);
  signNext(std::string_view(b).substr(start), /*trailer=*/true);
  // The leading CRLF is the one the final chunk was framed without; it is not part of the signed
  // text.
  b.append("\r\nx-amz-trailer-signature:").append(prevSignature_).append("\r\n\r\n");
}

boost::asio::awaitable<http::error_code> StreamingReader::Close() {
  if (sh256_) {
    sh256_->Close();
    // Dropping the pointer makes a second Close skip the hasher and go straight to the base class.
    sh256_.reset();
  }
  co_return co_await ChunkFramer::Close();
}

}  // namespace tarvel::signer
