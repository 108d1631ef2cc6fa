#include "proxy/proxy.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/url/parse.hpp>

#include "credentials/credentials.h"
#include "http/std_log.h"
#include "logger/logger.h"
#include "proxy/context_key.h"
#include "proxy/request_checks.h"
#include "proxy/rewrite.h"
#include "proxy/sha256_hasher.h"
#include "proxy/target_check.h"
#include "proxy/upload.h"
#include "s3utils/utils.h"
#include "signer/chunk_framer.h"
#include "signer/request_signature_streaming.h"
#include "signer/request_signature_v4.h"

namespace tarvel::proxy {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kHMACPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kHMACPayloadTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";

// Remembers the first failure of the outbound body, so that a failed exchange caused by the
// client's upload is answered as the client's fault, not as an upstream failure.
class FaultRecorder final : public http::Body {
 public:
  explicit FaultRecorder(std::unique_ptr<http::Body> body) : body_(std::move(body)) {}
  awaitable<http::ReadResult> Read(std::span<char> dst) override {
    auto r = co_await body_->Read(dst);
    if (r.ec && !http::IsEnd(r.ec) && !fault_) fault_ = r.ec;
    co_return r;
  }
  awaitable<http::error_code> Close() override { return body_->Close(); }
  const http::error_code& fault() const { return fault_; }

 private:
  std::unique_ptr<http::Body> body_;
  http::error_code fault_;
};

std::string describeFault(const http::error_code& ec) {
  if (ec == signer::ContentLengthMismatch()) {
    return "payload shorter than X-Amz-Decoded-Content-Length";
  }
  return ec.message();
}

awaitable<void> answerFailedExchange(http::ResponseWriter& w, http::Request& out,
                                     const Error& err) {
  const auto* rec = dynamic_cast<const FaultRecorder*>(out.body.get());
  if (rec != nullptr && rec->fault() == boost::asio::error::timed_out) {
    co_await http::Error(w, "Request timeout: the request body stopped arriving", 408);
    co_return;
  }
  if (rec != nullptr && rec->fault()) {
    co_await http::Error(w, "Bad request: " + describeFault(rec->fault()), 400);
    co_return;
  }
  http::Logf("http: proxy error: %v", err);
  co_await w.WriteHeader(err.code() == boost::asio::error::timed_out ? 504 : 502, 0);
}

std::optional<Refusal> checkRequest(const http::Request& r) {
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
  p->endpoint_ = *parsed;
  p->express_ = s3utils::IsAmazonExpressRegionalEndpoint(p->endpoint_);
  p->k = std::move(key);
  p->c = std::move(creds);
  p->ep = std::move(endpoint);
  Proxy* self = p.get();
  // Hop-by-hop headers go and X-Forwarded-For is added before the rewrite, so that the
  // signature covers exactly the headers that are sent.
  p->rp = std::make_unique<http::ReverseProxy>(
      nullptr, [self](http::Request& out, const http::Request&) { self->rewrite(out); },
      http::ReverseProxy::Outbound::kBeforeRewrite);
  p->rp->SetErrorHandler(answerFailedExchange);
  return p;
}

void Proxy::SetClient(std::shared_ptr<http::Client> client) {
  Client = client;
  rp->SetClient(std::move(client));
}

awaitable<void> Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // A request that is never forwarded needs no credentials.
  if (auto refused = checkRequest(r)) {
    if (!refused->allow.empty()) w.header().Set("Allow", refused->allow);
    co_await http::Error(w, refused->text, refused->status);
    co_return;
  }
  if (auto refused = targetRefusal(r.url, endpoint_)) {
    co_await http::Error(w, "Bad request: " + *refused, 400);
    co_return;
  }
  const auto cache = c->Load();
  std::optional<credentials::Value> value;
  if (cache) value = cache->TryGetCached();
  if (!value) {
    const credentials::CredContext ctx{Client, ""};
    auto got = co_await credentials::GetWithContext(cache, &ctx);
    if (!got) {
      co_await http::Error(w, "Failed to get credentials: " + got.error().message(), 403);
      co_return;
    }
    value = std::move(*got);
  }
  if (auto refused = PrepareUpload(r)) {
    co_await http::Error(w, refused->text, refused->status);
    co_return;
  }
  r.attrs.Set(kCredsKey, std::move(*value));
  co_await rp->Serve(w, r);
}

void Proxy::rewrite(http::Request& out) const {
  rewriteTarget(out, endpoint_);
  out.host = endpoint_.encoded_host_and_port();
  if (k) {
    const auto key = k->Load();
    if (!key->empty()) setSSECHeaders(out.header, *key);
  }
  mapECDSAMarker(out.header);
  // A client's token belongs to the client's keys, never to the gateway's signature.
  out.header.Del("X-Amz-Security-Token");
  // Presigned requests carry no payload hash; the store wants the header beside a signature.
  if (!out.header.Has("X-Amz-Content-Sha256")) {
    out.header.Set("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
  }

  static const credentials::Value kNone;
  const auto* found = out.attrs.Get<credentials::Value>(kCredsKey);
  const credentials::Value& v = found != nullptr ? *found : kNone;
  const auto sha = out.header.Get("X-Amz-Content-Sha256");
  const auto* length = out.attrs.Get<std::int64_t>(kStreamingLengthKey);
  if ((sha == kHMACPayload || sha == kHMACPayloadTrailer) && length != nullptr) {
    const auto now = signer::Clock::now();
    const std::shared_ptr<const http::Header> trailer = out.trailer;  // the signer takes it
    if (express_) {
      signer::StreamingSignV4Express(out, v.AccessKeyID, v.SecretAccessKey, v.SessionToken,
                                     Region, *length, now, newSHA256Hasher());
    } else {
      signer::StreamingSignV4(out, v.AccessKeyID, v.SecretAccessKey, v.SessionToken, Region,
                              *length, now, newSHA256Hasher());
    }
    // An empty payload still sends its final chunk; declared, it needs no chunked transfer,
    // which stores refuse for uploads.
    if (*length == 0) {
      out.contentLength =
          signer::framedStreamLength(0, signer::kChunkSize, trailer.get());
    }
  } else if (express_) {
    signer::SignV4TrailerExpress(out, v.AccessKeyID, v.SecretAccessKey, v.SessionToken, Region,
                                 out.trailer);
  } else {
    signer::SignV4Trailer(out, v.AccessKeyID, v.SecretAccessKey, v.SessionToken, Region,
                          out.trailer);
  }
  logger::Printf("Proxying request from %s: %s %s", out.remoteAddr, out.method,
                 std::string_view(out.url.buffer()));
  if (out.body) out.body = std::make_unique<FaultRecorder>(std::move(out.body));
}

}  // namespace tarvel::proxy
