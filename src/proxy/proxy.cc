#include "proxy/proxy.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/url/parse.hpp>

#include "credentials/credentials.h"
#include "http/std_log.h"
#include "logger/logger.h"
#include "proxy/context_key.h"
#include "proxy/limit_reader.h"
#include "proxy/request_checks.h"
#include "proxy/rewrite.h"
#include "proxy/sha256_hasher.h"
#include "proxy/target_check.h"
#include "proxy/trailers.h"
#include "s3utils/utils.h"
#include "signer/chunk_framer.h"
#include "signer/chunked_decoder.h"
#include "signer/request_signature_streaming.h"
#include "signer/request_signature_v4.h"

namespace tarvel::proxy {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kStreamingPrefix = "STREAMING-AWS4-";
constexpr std::string_view kHMACPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kHMACPayloadTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
constexpr std::string_view kUnsignedPayloadTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
constexpr std::string_view kBadDecodedLength =
    "Bad request: invalid X-Amz-Decoded-Content-Length header";

// Base 10, an optional sign, nothing else; nothing on overflow.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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

// A signed streaming upload: the client's framing is taken off and the plain payload cut to
// its declared length, which the rewrite step frames and signs again.
std::optional<Refusal> prepareStreaming(http::Request& r, signer::AwsChunkedMode mode) {
  // Without a length the upload cannot be signed again.
  const auto n = parseInt64(r.header.Get("X-Amz-Decoded-Content-Length"));
  if (!n || *n < 0) return Refusal{400, std::string(kBadDecodedLength)};
  r.attrs.Set(kStreamingLengthKey, *n);

  std::unique_ptr<http::Body> body =
      r.body ? std::move(r.body) : std::make_unique<http::StringBody>("");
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
  std::int64_t length = r.contentLength;
  if (length < 0) {
    const auto text = r.header.Get("X-Amz-Decoded-Content-Length");
    if (text.empty()) {
      return Refusal{411, "Length required: a request with trailers needs "
                          "X-Amz-Decoded-Content-Length"};
    }
    const auto n = parseInt64(text);
    if (!n || *n < 0) return Refusal{400, std::string(kBadDecodedLength)};
    length = *n;
  }
  std::vector<std::string> names;
  for (const auto& f : r.trailer->Fields()) names.push_back(lower(f.name));
  auto pending = signer::PendingTrailer(names);
  if (!pending) return Refusal{400, "Bad request: " + pending.error().message()};

  std::unique_ptr<http::Body> body =
      r.body ? std::move(r.body) : std::make_unique<http::StringBody>("");
  r.body = std::make_unique<TrailerCopy>(
      std::make_unique<limitReaderWithDrain>(std::move(body), length, true), r.trailer, *pending);
  r.trailer = std::move(*pending);
  r.contentLength = length;
  r.header.Del("X-Amz-Trailer");
  r.header.Set("X-Amz-Content-Sha256", kUnsignedPayloadTrailer);
  return std::nullopt;
}

// A chunked body whose HTTP trailer has nowhere to go: not announced, or beside an aws-chunked
// body's own trailer. A field the client sends there anyway fails the body before its end, and
// none is relayed.
void refuseTrailerFields(http::Request& r) {
  std::unique_ptr<http::Body> body =
      r.body ? std::move(r.body) : std::make_unique<http::StringBody>("");
  r.body = std::make_unique<TrailerCopy>(std::move(body), std::move(r.trailer),
                                         std::make_shared<http::Header>());
  r.trailer = nullptr;
}

std::optional<Refusal> prepareUpload(http::Request& r) {
  const auto sha = r.header.Get("X-Amz-Content-Sha256");
  // Unknown markers were refused; an unsigned trailer upload goes as it came.
  const auto mode = signer::AwsChunkedModeOf(sha);
  const bool decoded = mode && sha.starts_with(kStreamingPrefix);
  if (!decoded && r.trailer && !r.trailer->Empty()) return prepareTrailers(r);
  if (r.trailer) refuseTrailerFields(r);
  if (decoded) return prepareStreaming(r, *mode);
  return std::nullopt;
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
  if (auto refused = prepareUpload(r)) {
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
