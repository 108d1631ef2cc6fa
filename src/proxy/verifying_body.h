// An upload's payload checked against what the upload declared, as it streams. The last byte
// is held back until the payload's end, where the checksums are compared (a trailer's value is
// complete by then): on a mismatch the body fails instead of ending, so the store never
// receives a whole upload and keeps what it had under the key.
#pragma once

#include <memory>
#include <optional>

#include "checksum/algorithm.h"
#include "http/body.h"
#include "http/header.h"
#include "proxy/declared_checksums.h"

namespace tarvel::proxy {

// What a verified body fails with when it does not match; it names the algorithm.
http::error_code ChecksumMismatch(checksum::Algorithm a);
std::optional<checksum::Algorithm> MismatchedAlgorithm(const http::error_code& ec);

// `trailer` holds the declared trailer value once `payload` has ended (may be null when the
// checksum is in the header).
std::unique_ptr<http::Body> VerifyingBody(std::unique_ptr<http::Body> payload,
                                          Declarations declared,
                                          std::shared_ptr<const http::Header> trailer);

}  // namespace tarvel::proxy
