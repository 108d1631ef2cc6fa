// How requests are to be signed with a set of credentials.
#pragma once

#include <string_view>

namespace tarvel::credentials {

// An integer kind: values outside the named ones are possible and count as anonymous.
enum class SignatureType : int {
  Default = 0,  // treated as Signature Version 4
  V4 = 1,
  V2 = 2,
  V4Streaming = 3,
  Anonymous = 4,
};

bool IsV2(SignatureType t);
bool IsV4(SignatureType t);  // Default or V4
bool IsStreamingV4(SignatureType t);
bool IsAnonymous(SignatureType t);  // anything that is none of the above

// "S3v2", "S3v4", "S3v4Streaming", else "Anonymous".
std::string_view String(SignatureType t);

}  // namespace tarvel::credentials
