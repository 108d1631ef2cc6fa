// Upload preparation: a signed streaming body has the client's framing taken off and is cut to
// its declared length; HTTP trailers are carried only as announced checksums; the length the
// re-signed body will have is settled before anything is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "http/message.h"
#include "proxy/checksum_mode.h"
#include "proxy/request_checks.h"

namespace tarvel::proxy {

// Prepares the request's body for signing anew; a refusal when it cannot be.
std::optional<Refusal> PrepareUpload(http::Request& r, ChecksumMode checksums);

// X-Amz-Decoded-Content-Length: base 10, not negative; nothing when missing or malformed.
std::optional<std::int64_t> DecodedContentLength(const http::Header& h);

// Steps both checksum modes take.

// The answer to a missing or malformed X-Amz-Decoded-Content-Length where one is needed.
Refusal BadDecodedLength();
// The payload length of a chunked body with an HTTP trailer: X-Amz-Decoded-Content-Length,
// which it needs (411 without).
boost::system::result<std::int64_t, Refusal> TrailerPayloadLength(const http::Request& r);
// The names an HTTP trailer was announced with, lower case.
std::vector<std::string> TrailerNames(const http::Header& trailer);
// The request's body for wrapping; an empty one when it has none.
std::unique_ptr<http::Body> TakeBody(http::Request& r);
// A chunked body whose HTTP trailer has nowhere to go: not announced, or beside an aws-chunked
// body's own trailer. A field the client sends there anyway fails the body before its end, and
// none is relayed.
void RefuseTrailerFields(http::Request& r);

}  // namespace tarvel::proxy
