/*
 * Builds a credentials cache from fixed keys, after checking that the key ID and the secret are
 * not empty; NewStaticCreds does this once, through newHolder.
 */
#include "creds/static.h"

namespace tarvel::creds {

Result<std::shared_ptr<credentials::Credentials>> staticCfg::Creds() const {
  if (AccessKeyID.empty()) return MakeError("access key ID is required");
  if (SecretAccessKey.empty()) return MakeError("secret access key is required");
  // The session token is passed on unchecked, so it may be empty.
  return credentials::NewStaticV4(AccessKeyID, SecretAccessKey, SessionToken);
}

Result<std::unique_ptr<Creds>> NewStaticCreds(std::string accessKeyID, std::string secretAccessKey,
                                              std::string sessionToken) {
  staticCfg cfg;
  cfg.AccessKeyID = std::move(accessKeyID);
  cfg.SecretAccessKey = std::move(secretAccessKey);
  cfg.SessionToken = std::move(sessionToken);
  return newHolder(cfg);
}

}  // namespace tarvel::creds
