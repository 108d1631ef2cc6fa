/*
 * Sorts signature kinds into four groups and names them, with Default counted as V4.
 */
#include "credentials/signature_type.h"

namespace tarvel::credentials {

bool IsV2(SignatureType t) { return t == SignatureType::V2; }

bool IsV4(SignatureType t) { return t == SignatureType::Default || t == SignatureType::V4; }

bool IsStreamingV4(SignatureType t) { return t == SignatureType::V4Streaming; }

// Defined by exclusion, so a new enumerator counts as anonymous until another predicate accepts
// it.
bool IsAnonymous(SignatureType t) { return !IsV2(t) && !IsV4(t) && !IsStreamingV4(t); }

std::string_view String(SignatureType t) {
  if (IsV2(t)) return "S3v2";
  if (IsV4(t)) return "S3v4";
  if (IsStreamingV4(t)) return "S3v4Streaming";
  return "Anonymous";
}

}  // namespace tarvel::credentials
