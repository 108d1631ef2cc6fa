// Upload preparation when the gateway checks checksums itself: the payload is taken out of
// whatever framing the client chose (signed or unsigned aws-chunked, a chunked body with an
// HTTP trailer, a plain body), checked as it streams against what the request declares, and
// sent to the store as the oldest upload every store takes: the payload of its exact length,
// signed in the header or as signed chunks without a trailer, and no checksum fields.
#pragma once

#include <optional>

#include "http/message.h"
#include "proxy/request_checks.h"

namespace tarvel::proxy {

std::optional<Refusal> PrepareVerifiedUpload(http::Request& r);

}  // namespace tarvel::proxy
