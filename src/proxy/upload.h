// Upload preparation: a signed streaming body has the client's framing taken off and is cut to
// its declared length; HTTP trailers are carried only as announced checksums; the length the
// re-signed body will have is settled before anything is sent.
#pragma once

#include <optional>

#include "http/message.h"
#include "proxy/request_checks.h"

namespace tarvel::proxy {

// Prepares the request's body for signing anew; a refusal when it cannot be.
std::optional<Refusal> PrepareUpload(http::Request& r);

}  // namespace tarvel::proxy
