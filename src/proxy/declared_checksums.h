// What an upload declares about its payload's integrity, read from its header before the body:
// one checksum (x-amz-checksum-<name> with its value, or named in X-Amz-Trailer to come after
// the body) and Content-MD5. A declaration the gateway could not check is refused as S3 would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "checksum/algorithm.h"
#include "http/header.h"
#include "proxy/s3_error.h"

namespace tarvel::proxy {

struct DeclaredChecksum {
  checksum::Algorithm algorithm;
  std::string digest;  // decoded; empty when it comes in the trailer
  bool inTrailer = false;
};

struct Declarations {
  std::optional<DeclaredChecksum> checksum;
  std::optional<std::string> md5;  // Content-MD5, decoded
};

// `trailerNames`: the names the trailer is announced to carry, lower case.
boost::system::result<Declarations, S3Error> ReadDeclarations(
    const http::Header& header, const std::vector<std::string>& trailerNames);

// The BadDigest answer when the body does not match what was declared.
S3Error Mismatch(checksum::Algorithm a);

}  // namespace tarvel::proxy
