/*
 * Checks LDAP settings and turns them into a credentials cache backed by an STS endpoint. Settings
 * from a file and those given to NewLDAPCreds both pass through ldapCfg::Creds, where the first
 * failing check ends the build. Policy and expiration become provider options only when they are
 * set.
 */
#include "creds/ldap.h"

#include <vector>

#include <boost/json/parse.hpp>

#include "base/ascii.h"
#include "credentials/sts_ldap_identity.h"
#include "logger/logger.h"

namespace tarvel::creds {
namespace {

using namespace std::chrono_literals;

// The range the STS accepts for a requested duration.
constexpr std::chrono::nanoseconds kMinExpiration = 15min;
// 8760 hours; both ends of the range are accepted.
constexpr std::chrono::nanoseconds kMaxExpiration = 365 * 24h;

// A policy is a JSON object; null stands for none and is passed on as written.
bool validPolicy(const std::string& policy) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(policy, ec);
  // A bare string, number or array parses as JSON but is still refused.
  return !ec && (doc.is_object() || doc.is_null());
}

}  // namespace

Result<std::shared_ptr<credentials::Credentials>> ldapCfg::Creds() const {
  if (STSEndpoint.empty()) return MakeError("STS endpoint is required");
  if (Username.empty()) return MakeError("username is required");
  if (Password.empty()) return MakeError("password is required");
  std::vector<credentials::LDAPIdentityOpt> opts;
  if (!Policy.empty()) {
    if (!validPolicy(Policy))
      return MakeError("invalid policy format, must be a valid JSON string");
    opts.push_back(credentials::LDAPIdentityPolicyOpt(Policy));
  }
  // Without a value no option is added and the endpoint's default applies. An explicit zero is a
  // value, and is refused as shorter than 15 minutes.
  if (Expiration) {
    if (*Expiration < kMinExpiration || *Expiration > kMaxExpiration) {
      return MakeError("invalid expiration duration (15 minutes - 1 year)");
    }
    opts.push_back(credentials::LDAPIdentityExpiryOpt(*Expiration));
  }
  return credentials::NewLDAPIdentity(STSEndpoint, Username, Password, std::move(opts));
}

void warnIfPasswordInClear(std::string_view stsEndpoint) {
  constexpr std::string_view kPlain = "http://";
  if (!StartsWithFold(stsEndpoint, kPlain)) return;
  logger::Errorf("warning: the LDAP password is sent unencrypted to STS endpoint %q; use https://",
                 stsEndpoint);
}

Result<std::unique_ptr<Creds>> NewLDAPCreds(std::string stsEndpoint, std::string username,
                                            std::string password, std::string policy,
                                            std::optional<std::chrono::nanoseconds> expiration) {
  ldapCfg cfg;
  cfg.STSEndpoint = std::move(stsEndpoint);
  cfg.Username = std::move(username);
  cfg.Password = std::move(password);
  cfg.Policy = std::move(policy);
  cfg.Expiration = expiration;
  // A local is enough: newHolder uses cfg only during the call, and Creds() passes copies of its
  // strings to the provider.
  return newHolder(cfg);
}

}  // namespace tarvel::creds
