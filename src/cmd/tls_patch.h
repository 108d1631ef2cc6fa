// Changes to the TLS settings of the upstream client: skip verification, or trust the
// certificates of a PEM file beside the system's roots.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/client.h"

namespace tarvel::cmd {

using TLSPatch = std::function<Result<void>(http::TLSClientConfig&)>;

// The client settings with the patch applied; absent settings start from the defaults (proxies
// from the environment). Gives the patch's error and no settings when it fails.
Result<http::ClientOptions> patchTLSClientConfig(std::optional<http::ClientOptions> client,
                                                 const TLSPatch& patch);

// Trusts any certificate and host name. Never fails.
Result<void> insecurePatch(http::TLSClientConfig& tls);

// Adds the file's certificates to the trusted roots, starting from the system's.
TLSPatch caFilePatch(std::string path);

}  // namespace tarvel::cmd
