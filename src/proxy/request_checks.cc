/*
 * Checks a request without changing it and describes the first problem found as a Refusal; an
 * empty optional means the check passed. Each function stands alone and needs only the method,
 * target or header. Field names are compared regardless of case, while the streaming marker is
 * matched exactly as written.
 */
#include "proxy/request_checks.h"

#include <algorithm>

#include "base/ascii.h"
#include "signer/chunked_decoder.h"

namespace tarvel::proxy {
namespace {

// Where the first value decides what the gateway does with the request.
constexpr std::string_view kSingleFields[] = {"X-Amz-Content-Sha256",
                                              "X-Amz-Decoded-Content-Length", "X-Amz-Trailer"};

// Names for which an underscore spelling is refused. A field that the gateway starts to set,
// remove or decide on belongs here too.
constexpr std::string_view kGatewayFields[] = {"Authorization",
                                               "X-Amz-Date",
                                               "X-Amz-Security-Token",
                                               "X-Amz-S3session-Token",
                                               "X-Amz-Content-Sha256",
                                               "X-Amz-Trailer",
                                               "X-Amz-Decoded-Content-Length",
                                               "Content-Encoding",
                                               "X-Forwarded-For"};
constexpr std::string_view kSSECPrefix = "X-Amz-Server-Side-Encryption-Customer-";

bool isGatewayField(std::string_view name) {
  // Covers the SSE-C fields as a group, in any case; the name must be longer than the prefix
  // itself.
  if (name.size() > kSSECPrefix.size() &&
      EqualFold(name.substr(0, kSSECPrefix.size()), kSSECPrefix))
    return true;
  return std::any_of(std::begin(kGatewayFields), std::end(kGatewayFields),
                     [&](std::string_view n) { return EqualFold(name, n); });
}

}  // namespace

std::optional<Refusal> CheckMethod(std::string_view method) {
  for (std::string_view m : {"TRACE", "TRACK", "CONNECT"}) {
    // Some servers take methods in any case.
    if (EqualFold(method, m)) {
      // The text uses the listed spelling, so a request with "trace" is told about TRACE.
      return Refusal{405, "Method not allowed: the gateway does not forward " + std::string(m),
                     kAllowedMethods, {}, metrics::Refusal::kMethod};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> CheckTarget(const http::Request& r) {
  const std::string_view target = r.requestURI;
  if (target == "*") {
    if (r.method == "OPTIONS") {
      return Refusal{400, "Bad request: OPTIONS * is not forwarded", {}, {},
                     metrics::Refusal::kTarget};
    }
    return Refusal{400, "Bad request: target * is only valid with OPTIONS", {}, {},
                   metrics::Refusal::kTarget};
  }
  // An absolute URL passes by its authority. A target like bucket/key?a=1 has neither slash nor
  // authority and is reported as bucket/key.
  if (target.starts_with('/') || r.url.has_authority()) return std::nullopt;
  // Without its query, which could hold a presigned signature: the text reaches the access log.
  const std::string_view shown = target.substr(0, target.find('?'));
  return Refusal{400,
                 "Bad request: target \"" + std::string(shown) +
                     "\" is neither a path nor an absolute URL",
                 {}, {}, metrics::Refusal::kTarget};
}

std::optional<Refusal> CheckFields(const http::Header& h) {
  for (std::string_view name : kSingleFields) {
    // Two equal values are refused as well; only the count matters. With no reason given, the
    // Refusal is counted as kFraming.
    if (h.Values(name).size() > 1) {
      return Refusal{400, "Bad request: " + std::string(name) + " given more than once"};
    }
  }
  // For example, X_Amz_Date is refused because it could be read as X-Amz-Date.
  if (const auto alias = http::FindUnderscoreAlias(h, isGatewayField)) {
    return Refusal{400,
                   "Bad request: field " + alias->written + " could be read as " + alias->readAs};
  }
  return std::nullopt;
}

std::optional<Refusal> CheckContentSha256(const http::Header& h) {
  const auto sha = h.Get("X-Amz-Content-Sha256");
  // Plain hashes, UNSIGNED-PAYLOAD and an absent field lack the prefix and pass; only a STREAMING-
  // value that AwsChunkedModeOf does not recognise is refused.
  if (sha.starts_with("STREAMING-") && !signer::AwsChunkedModeOf(sha)) {
    return Refusal{400, "Bad request: unknown streaming marker \"" + std::string(sha) +
                            "\" in X-Amz-Content-Sha256"};
  }
  return std::nullopt;
}

}  // namespace tarvel::proxy
