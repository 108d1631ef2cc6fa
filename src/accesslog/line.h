// One access log line: a request's record as one JSON object, with the query's secrets removed.
#pragma once

#include <string>
#include <string_view>

#include "http/request_record.h"

namespace tarvel::accesslog {

// One JSON object and a line feed, fields in this order: time (RFC 3339, UTC, milliseconds),
// client, method, path (the target before '?', as sent), query (after '?', redacted), status,
// bytes_in, bytes_out, duration_ms, upstream_ms (null without an exchange), request_id, reason.
// Whatever bytes the client sent, the line is valid JSON on one line: control characters are
// escaped and bytes that are not UTF-8 become U+FFFD.
std::string FormatLine(const http::RequestRecord& record);

// The query without the parameters that carry or describe a secret; the others stay as sent
// and in their order. A name (percent-decoded, any case) is removed when it starts with
// "x-amz-", or contains token, signature, credential, secret, password or key (which covers
// SigV2's AWSAccessKeyId and Signature) and is not continuation-token, key-marker or max-keys.
std::string RedactQuery(std::string_view rawQuery);

}  // namespace tarvel::accesslog
