// What one signature is made with: credentials, scope, instant and trailer. Views: the texts
// must outlive the signing call that takes them.
#pragma once

#include <memory>
#include <string_view>

#include "http/header.h"
#include "signer/utils.h"

namespace tarvel::signer {

struct SigningConfig {
  std::string_view accessKeyID{};
  std::string_view secretAccessKey{};
  // Sent as X-Amz-Security-Token when not empty.
  std::string_view sessionToken{};
  std::string_view region{};
  // "s3", "s3express" for directory buckets, "sts".
  std::string_view service = "s3";
  // Read once by the caller: X-Amz-Date and the scope's date both come from it.
  Clock::time_point time{};
  // Fields sent after the body. Header signing frames the body as unsigned aws-chunked with
  // them; streaming signing signs them after the final chunk. Null or empty: none.
  std::shared_ptr<http::Header> trailer{};
};

}  // namespace tarvel::signer
