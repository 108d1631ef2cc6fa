// Upload preparation: a signed streaming body has the client's framing taken off and is cut to
// its declared length; HTTP trailers are carried only as announced checksums; the length the
// re-signed body will have is settled before anything is sent.
#pragma once

#include <optional>

#include "http/message.h"
#include "proxy/checksum_mode.h"
#include "proxy/request_checks.h"

namespace tarvel::proxy {

// Prepares the request's body for signing anew; a refusal when it cannot be.
std::optional<Refusal> PrepareUpload(http::Request& r, ChecksumMode checksums);

// X-Amz-Decoded-Content-Length: base 10, not negative; nothing when missing or malformed.
std::optional<std::int64_t> DecodedContentLength(const http::Header& h);

}  // namespace tarvel::proxy
