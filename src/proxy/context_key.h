// Keys of the values upload preparation hands to the signing step. The type is the gateway's
// own, so no other component's key with the same text can reach these values.
#pragma once

#include <string_view>

namespace tarvel::proxy {

struct tarvelContextKey {
  std::string_view text;
  operator std::string_view() const { return text; }
};

// std::int64_t: the decoded payload length of a streaming upload.
inline constexpr tarvelContextKey kStreamingLengthKey{"streaming-length"};

}  // namespace tarvel::proxy
