// Static keys from the command line or the environment.
#pragma once

#include <memory>
#include <string>

#include "creds/creds.h"

namespace tarvel::creds {

struct staticCfg final : Config {
  std::string AccessKeyID;      // "access_key_id" in a credentials file
  std::string SecretAccessKey;  // "secret_access_key"
  std::string SessionToken;     // "session_token", optional

  Result<std::shared_ptr<credentials::Credentials>> Creds() const override;
};

// A holder filled from the three values; it has nothing to stop.
Result<std::unique_ptr<Creds>> NewStaticCreds(std::string accessKeyID, std::string secretAccessKey,
                                              std::string sessionToken);

}  // namespace tarvel::creds
