// Standard base64 (RFC 4648 section 4), as keys and certificates are given to the gateway.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel {

// "=" padding is required; CR and LF are skipped. Anything else fails with "invalid base64 at
// input byte N", N the offset in the text as given (line breaks counted) of the first byte
// that cannot be accepted, or the text's length when it ends inside a group of four.
Result<std::string> DecodeBase64(std::string_view text);

// With "=" padding, on one line.
std::string EncodeBase64(std::string_view bytes);

}  // namespace tarvel
