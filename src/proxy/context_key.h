// Keys of the values the request handler hands to the rewrite step. The type is the gateway's
// own, so no other component's key with the same text can reach these values.
#pragma once

#include <string_view>

namespace tarvel::proxy {

struct tarvelContextKey {
  std::string_view text;
  operator std::string_view() const { return text; }
};

// credentials::Value, a copy taken for the request.
inline constexpr tarvelContextKey kCredsKey{"creds"};
// std::int64_t: the decoded payload length of a streaming upload.
inline constexpr tarvelContextKey kStreamingLengthKey{"streaming-length"};

}  // namespace tarvel::proxy
