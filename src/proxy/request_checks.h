// What the gateway refuses before it takes credentials or sends anything: methods and targets
// it must not forward, and fields that the gateway could read one way and the store another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "metrics/events.h"
#include "proxy/s3_error.h"

namespace tarvel::proxy {

struct Refusal {
  int status;
  std::string text;                // the answer's body
  std::string_view allow = {};     // the Allow field of a 405
  std::optional<S3Error> s3 = {};  // answered as S3 answers instead, for SDKs to show
  metrics::Refusal why = metrics::Refusal::kFraming;  // as the metrics count it
};

// The methods of the S3 API, as a 405 lists them.
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, PUT, POST, DELETE, OPTIONS";

// TRACE and TRACK: a store that echoes them would hand the client the gateway's signature,
// session token and SSE-C key. CONNECT: the gateway opens no tunnels.
std::optional<Refusal> CheckMethod(std::string_view method);

// The target must be a path or an absolute URL: "*" is about the gateway itself (OPTIONS) and
// a bare authority is for CONNECT.
std::optional<Refusal> CheckTarget(const http::Request& r);

// The fields the gateway decides on, sets or removes: each at most once where it decides on
// the first, and never written with `_` for `-`, which some stores read as the same name.
std::optional<Refusal> CheckFields(const http::Header& h);

// A streaming marker the gateway does not know: it cannot take the body's framing off, and
// the framed body would be forwarded as the payload.
std::optional<Refusal> CheckContentSha256(const http::Header& h);

}  // namespace tarvel::proxy
