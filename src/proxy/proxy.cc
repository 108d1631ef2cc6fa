/*
 * Turns an inbound request into a signed upstream exchange, or answers it here. Handle runs the
 * checks, obtains a credentials value and prepares the upload on r; forward then derives out from
 * r, has sign rewrite and sign it in place, and sends it through upstream_. The outbound body is
 * wrapped in a FaultRecorder last. When the exchange fails before an answer, the recorder's fault
 * tells answerFailedExchange whether to blame the upload or the upstream.
 */
#include "proxy/proxy.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/url/parse.hpp>

#include "credentials/credentials.h"
#include "http/reverse_proxy.h"
#include "http/std_log.h"
#include "http/upstream_failure.h"
#include "logger/logger.h"
#include "metrics/events.h"
#include "proxy/context_key.h"
#include "proxy/request_checks.h"
#include "proxy/rewrite.h"
#include "proxy/sha256_hasher.h"
#include "proxy/target_check.h"
#include "proxy/upload.h"
#include "proxy/verifying_body.h"
#include "s3utils/utils.h"
#include "signer/chunk_framer.h"
#include "signer/request_signature_streaming.h"
#include "signer/request_signature_v4.h"

namespace tarvel::proxy {
namespace {

using boost::asio::awaitable;

// Compared in sign after mapECDSAMarker has run, so the ECDSA markers need no constants here.
constexpr std::string_view kHMACPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kHMACPayloadTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";

// Remembers the first failure of the outbound body, so that a failed exchange caused by the
// client's upload is answered as the client's fault, not as an upstream failure.
class FaultRecorder final : public http::Body {
 public:
  explicit FaultRecorder(std::unique_ptr<http::Body> body) : body_(std::move(body)) {}
  awaitable<http::ReadResult> Read(std::span<char> dst) override {
    auto r = co_await body_->Read(dst);
    note(r.ec);
    co_return r;
  }
  // A body can be consumed through Lend instead of Read, so failures are noted on both paths.
  awaitable<std::optional<http::Lent>> Lend() override {
    auto lent = co_await body_->Lend();
    if (lent) note(lent->ec);
    co_return lent;
  }
  awaitable<http::error_code> Close() override { return body_->Close(); }
  const http::error_code& fault() const { return fault_; }

 private:
  void note(const http::error_code& ec) {
    // The normal end of a body also arrives as an error code and is no fault. Later errors do not
    // replace the first, so the first one decides the answer.
    if (ec && !http::IsEnd(ec) && !fault_) fault_ = ec;
  }

  std::unique_ptr<http::Body> body_;
  http::error_code fault_;
};

// Wraps the outbound body, if any, in a recorder of its first failure.
const FaultRecorder* recordFaults(http::Request& out) {
  // Null tells forward that there was no upload to blame.
  if (!out.body) return nullptr;
  auto recorder = std::make_unique<FaultRecorder>(std::move(out.body));
  // Taken before the move; it stays valid only as long as out.body owns the recorder.
  const FaultRecorder* seen = recorder.get();
  out.body = std::move(recorder);
  return seen;
}

std::string describeFault(const http::error_code& ec) {
  // Names the header the client can check instead of passing on the signer's message.
  if (ec == signer::ContentLengthMismatch()) {
    return "payload shorter than X-Amz-Decoded-Content-Length";
  }
  return ec.message();
}

awaitable<void> answerS3Error(http::ResponseWriter& w, const S3Error& e) {
  const std::string body = S3ErrorDocument(e);
  w.header().Set("Content-Type", "application/xml");
  // The document is complete in memory, so its length can be stated up front. A set error code
  // means the write failed, and the remaining steps are skipped.
  if (co_await w.WriteHeader(e.status, static_cast<std::int64_t>(body.size()))) co_return;
  if (co_await w.Write(body)) co_return;
  co_await w.Finish();
}

// Counts a request the gateway answers itself and notes why for the access log.
void noteRefusal(http::Request& r, metrics::Refusal why, std::string_view reason) {
  metrics::CountRefusal(why);
  if (r.record != nullptr) r.record->reason = reason;
}

// An exchange that failed before the upstream answered: the client's fault when its upload
// broke it (400, or 408 when it stopped arriving), else the upstream's (502, 504).
awaitable<void> answerFailedExchange(http::ResponseWriter& w, http::Request& r,
                                     const http::error_code& uploadFault, const Error& err) {
  // The specific faults are tested before the general one, since each would also pass the plain
  // test of uploadFault below and be answered as a bad request. An unset fault falls through to
  // the upstream's failure.
  if (uploadFault == boost::asio::error::timed_out) {
    static constexpr std::string_view kText = "Request timeout: the request body stopped arriving";
    noteRefusal(r, metrics::Refusal::kLimits, kText);
    co_await http::ReplyError(w, kText, 408);
    co_return;
  }
  if (const auto algorithm = MismatchedAlgorithm(uploadFault)) {
    const S3Error e = Mismatch(*algorithm);
    // Counted under the algorithm's name rather than through noteRefusal, so the reason is
    // recorded separately.
    metrics::CountChecksumFailure(checksum::NameOf(*algorithm));
    if (r.record != nullptr) r.record->reason = e.message;
    co_await answerS3Error(w, e);
    co_return;
  }
  if (uploadFault) {
    const std::string text = "Bad request: " + describeFault(uploadFault);
    // For example, a payload declared as 10 bytes that ends after 7 fails with
    // ContentLengthMismatch and counts as kLength, while PayloadTooLong from a strict reader
    // counts as kBody.
    noteRefusal(r,
                uploadFault == signer::ContentLengthMismatch() ? metrics::Refusal::kLength
                                                               : metrics::Refusal::kBody,
                text);
    co_await http::ReplyError(w, text, 400);
    co_return;
  }
  http::Logf("http: proxy error: %v", err);
  metrics::CountUpstreamFailure(http::FailureKind(err));
  if (r.record != nullptr) r.record->reason = "upstream: " + err.message();
  // Only the status goes out, with a length of 0; the details stay in the log and the record.
  co_await w.WriteHeader(http::FailedExchangeStatus(err), 0);
}

std::optional<Refusal> checkRequest(const http::Request& r) {
  // The method comes first so that CONNECT with its bare authority gets the 405 and not the 400 of
  // CheckTarget.
  if (auto refused = CheckMethod(r.method)) return refused;
  if (auto refused = CheckTarget(r)) return refused;
  if (auto refused = CheckFields(r.header)) return refused;
  return CheckContentSha256(r.header);
}

}  // namespace

Result<std::unique_ptr<Proxy>> NewProxy(std::string endpoint, std::shared_ptr<creds::Creds> creds,
                                        std::shared_ptr<ssec::Key> key) {
  if (!creds) return MakeError("no credentials provided, either static or LDAP must be configured");
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return MakeError("parse %q: %v", endpoint, parsed.error().message());

  auto p = std::make_unique<Proxy>();
  // The parse result is a view of endpoint's characters, so this copy must be made before endpoint
  // is moved into ep.
  p->endpoint_ = *parsed;
  p->origin_ = endpointOrigin(p->endpoint_);
  p->express_ = s3utils::IsAmazonExpressRegionalEndpoint(p->endpoint_);
  p->k = std::move(key);
  p->c = std::move(creds);
  p->ep = std::move(endpoint);
  return p;
}

void Proxy::SetClient(std::shared_ptr<http::Client> client) {
  // Sets both clients, so a SetUpstream with a different client has to come after this call to
  // have an effect.
  Client = client;
  upstream_ = std::move(client);
}

awaitable<void> Proxy::Handle(http::ResponseWriter& w, http::Request& r) {
  // A request that is never forwarded needs no credentials.
  if (auto refused = checkRequest(r)) {
    noteRefusal(r, refused->why, refused->text);
    // Has to be set before ReplyError sends the header. Of the checks run here, CheckMethod is the
    // one that fills allow.
    if (!refused->allow.empty()) w.header().Set("Allow", refused->allow);
    co_await http::ReplyError(w, refused->text, refused->status);
    co_return;
  }
  if (auto refused = targetRefusal(r.url, endpoint_)) {
    const std::string text = "Bad request: " + *refused;
    noteRefusal(r, metrics::Refusal::kTarget, text);
    co_await http::ReplyError(w, text, 400);
    co_return;
  }
  const auto cache = c->Load();
  std::shared_ptr<const credentials::Value> value;
  // The cached value is tried first; the retrieval coroutine below is awaited only when there is
  // none.
  if (cache) value = cache->TryGetCached();
  if (!value) {
    const credentials::CredContext ctx{Client, ""};
    auto got = co_await credentials::GetWithContext(cache, &ctx);
    if (!got) {
      const std::string text = "Failed to get credentials: " + got.error().message();
      noteRefusal(r, metrics::Refusal::kCredentials, text);
      co_await http::ReplyError(w, text, 403);
      co_return;
    }
    // Either way value is shared ownership, which keeps the credentials alive until forward has
    // finished, even if the cache takes new ones meanwhile.
    value = std::make_shared<const credentials::Value>(std::move(*got));
  }
  if (auto refused = PrepareUpload(r, checksumMode)) {
    noteRefusal(r, refused->why, refused->text);
    // When s3 is set, the client gets its XML document and status, while the access log still gets
    // text.
    if (refused->s3) {
      co_await answerS3Error(w, *refused->s3);
      co_return;
    }
    co_await http::ReplyError(w, refused->text, refused->status);
    co_return;
  }
  co_await forward(w, r, *value);
}

// A coroutine of its own, so that neither frame outgrows the per-thread frame cache.
awaitable<void> Proxy::forward(http::ResponseWriter& w, http::Request& r,
                               const credentials::Value& v) const {
  const bool trailers = http::AsksForTrailers(r.header);
  http::Request out = http::OutboundRequest(r);
  // Before signing, so that the signature covers exactly the fields that are sent.
  http::PrepareOutbound(out, trailers);
  sign(out, v);
  // Wrapped after signing, so that errors raised by the signer's framing, such as
  // ContentLengthMismatch, pass through the recorder.
  const FaultRecorder* upload = recordFaults(out);
  // Timed only for someone to see it.
  const bool timed = metrics::Counting() || r.record != nullptr;
  std::chrono::steady_clock::time_point sent;
  if (timed) sent = std::chrono::steady_clock::now();
  auto result = co_await upstream_->Do(out);
  std::chrono::nanoseconds wait{0};
  if (timed) wait = std::chrono::steady_clock::now() - sent;
  if (r.record != nullptr) r.record->upstream = wait;
  if (!result) {
    // Without a recorder, or with no fault noted, the failure is put down to the upstream.
    const http::error_code fault = upload != nullptr ? upload->fault() : http::error_code{};
    if (out.body) co_await out.body->Close();
    co_await answerFailedExchange(w, r, fault, result.error());
    co_return;
  }
  if (timed) metrics::ObserveUpstreamHead(wait);
  if (r.record != nullptr) r.record->upstreamRequestID = result->header.Get("x-amz-request-id");
  // An answer to HEAD can state a length without a body following, so the relay has to know the
  // method.
  co_await http::RelayResponse(w, *result, r.method == "HEAD");
  if (out.body) co_await out.body->Close();
}

void Proxy::sign(http::Request& out, const credentials::Value& v) const {
  // Target, host and header fields are settled before the signer runs, because the signature is
  // computed over them and a later change would make the upstream reject it.
  rewriteTarget(out, endpoint_, origin_);
  out.host = endpoint_.encoded_host_and_port();
  if (k) {
    const auto key = k->Load();
    // The key is loaded once per request, so the key field and its MD5 always belong together.
    // With an empty key the client's own SSE-C fields stay as they are.
    if (!key->empty()) setSSECHeaders(out.header, *key);
  }
  // Must come before sha is read below, where only the HMAC markers are compared.
  mapECDSAMarker(out.header);
  // A client's token belongs to the client's keys, never to the gateway's signature.
  out.header.Del("X-Amz-Security-Token");
  // Presigned requests carry no payload hash; the store wants the header beside a signature.
  if (!out.header.Has("X-Amz-Content-Sha256")) {
    out.header.Set("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
  }

  const auto sha = out.header.Get("X-Amz-Content-Sha256");
  const auto* length = out.attrs.Get<std::int64_t>(kStreamingLengthKey);
  const signer::SigningConfig cfg{.accessKeyID = v.AccessKeyID,
                                  .secretAccessKey = v.SecretAccessKey,
                                  .sessionToken = v.SessionToken,
                                  .region = Region,
                                  .service = express_ ? "s3express" : "s3",
                                  .time = signer::Clock::now(),
                                  .trailer = out.trailer};
  // Chunk signing needs the decoded length as well as a marker. In other cases, UNSIGNED-PAYLOAD
  // among them, a single header signature is made.
  if ((sha == kHMACPayload || sha == kHMACPayloadTrailer) && length != nullptr) {
    signer::StreamingSignV4(out, cfg, *length, newSHA256Hasher());
    metrics::Add(metrics::Count::kStreamingReframed);
    // An empty payload still sends its final chunk; declared, it needs no chunked transfer,
    // which stores refuse for uploads.
    if (*length == 0) {
      // The framed length is above 0 even for 0 payload bytes, and takes in the trailer when there
      // is one.
      out.contentLength = signer::framedStreamLength(0, signer::kChunkSize, cfg.trailer.get());
    }
  } else {
    signer::SignV4(out, cfg);
  }
  logger::Printf("Proxying request from %s: %s %s", out.remoteAddr, out.method,
                 std::string_view(out.url.buffer()));
}

}  // namespace tarvel::proxy
