// What the gateway does with the checksums clients declare for their uploads.
#pragma once

#include <optional>
#include <string_view>

namespace tarvel::proxy {

enum class ChecksumMode {
  kForward,  // as sent: the store checks them
  kVerify,   // checked here; the store gets the plain payload, without them
};

// "forward" or "verify".
inline std::optional<ChecksumMode> ChecksumModeNamed(std::string_view name) {
  if (name == "forward") return ChecksumMode::kForward;
  if (name == "verify") return ChecksumMode::kVerify;
  return std::nullopt;
}

}  // namespace tarvel::proxy
