// Temporary credentials from an STS endpoint for an LDAP user.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "creds/creds.h"

namespace tarvel::creds {

struct ldapCfg final : Config {
  std::string STSEndpoint;                             // "sts_endpoint" in a credentials file
  std::string Username;                                // "username"
  std::string Password;                                // "password"
  std::string Policy;                                  // "policy": a JSON object, optional
  std::optional<std::chrono::nanoseconds> Expiration;  // "expiration", optional

  Result<std::shared_ptr<credentials::Credentials>> Creds() const override;
};

// A start-up warning, through the diagnostics log, when the STS endpoint is plain http://: the
// password travels in the request's body. The password itself is never shown.
void warnIfPasswordInClear(std::string_view stsEndpoint);

// A holder filled from the settings once; it has nothing to stop.
Result<std::unique_ptr<Creds>> NewLDAPCreds(std::string stsEndpoint, std::string username,
                                            std::string password, std::string policy,
                                            std::optional<std::chrono::nanoseconds> expiration);

}  // namespace tarvel::creds
