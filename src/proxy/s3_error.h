// An error answered the way S3 answers it, so SDKs show the code and message to their users.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::proxy {

struct S3Error {
  int status;
  std::string_view code;  // "BadDigest", "InvalidRequest", ...
  std::string message;
};

// The XML document of the answer's body.
std::string S3ErrorDocument(const S3Error& e);

}  // namespace tarvel::proxy
