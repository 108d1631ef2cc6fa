// Standard base64 (RFC 4648 section 4) with "=" padding required; CR and LF are skipped.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::ssec {

// The decoded bytes, or "illegal base64 data at input byte %d" naming the offset, in the
// text as given (line breaks counted), of the first byte that cannot be accepted.
Result<std::string> decodeStdBase64(std::string_view text);

}  // namespace tarvel::ssec
