/*
 * Applies one change to a client's TLS settings, creating the settings first when there are none,
 * and supplies two such changes.
 */
#include "cmd/tls_patch.h"

namespace tarvel::cmd {

Result<http::ClientOptions> patchTLSClientConfig(std::optional<http::ClientOptions> client,
                                                 const TLSPatch& patch) {
  if (!client) {
    client.emplace();
    client->proxy = http::ProxyConfig::FromEnvironment();
  }
  if (auto r = patch(client->tls); !r) return r.error();
  return std::move(*client);
}

Result<void> insecurePatch(http::TLSClientConfig& tls) {
  tls.insecureSkipVerify = true;
  return {};
}

TLSPatch caFilePatch(std::string path) {
  return [path = std::move(path)](http::TLSClientConfig& tls) -> Result<void> {
    // An existing pool is extended. Without one the system's roots must be loaded first, or the
    // file's certificates would be the only ones trusted.
    if (!tls.roots) {
      auto system = http::SystemCertPool();
      if (!system) return system.error();
      tls.roots = std::move(*system);
    }
    return http::AppendCertsFromPEMFile(*tls.roots, path);
  };
}

}  // namespace tarvel::cmd
