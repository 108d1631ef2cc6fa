// The provider of temporary credentials from an STS endpoint, by an LDAP user name and password
// (AssumeRoleWithLDAPIdentity).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "credentials/credentials.h"

namespace tarvel::credentials {

class LDAPIdentity final : public Provider {
 public:
  bool IsExpired() override { return expiry.IsExpired(); }

  // One AssumeRoleWithLDAPIdentity call; `ctx` may be null for the default context. The call
  // runs apart from the caller (it is not cancelled with it) and is bounded by RequestTimeout,
  // since the cache's lock is held across it.
  boost::asio::awaitable<Result<Value>> RetrieveWithCredContext(const CredContext* ctx) override;

  // Same kind with all fields equal. A provider whose clock has been set (by hand, or by the
  // expiry's first use: a retrieval or IsExpired) never compares equal: its expiry is state
  // that a fresh provider cannot share.
  bool Equals(const Provider& other) const override;

  Expiry expiry;
  std::shared_ptr<http::Client> Client;  // null: the context's client
  std::string STSEndpoint;               // empty: the context's endpoint
  std::string LDAPUsername;
  std::string LDAPPassword;
  std::string Policy;                          // empty: none
  std::chrono::nanoseconds RequestedExpiry{};  // zero: the endpoint's default
  std::string TokenRevokeType;                 // empty: none
  // The longest one call may take, response body included.
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};
};

using LDAPIdentityOpt = std::function<void(LDAPIdentity&)>;

LDAPIdentityOpt LDAPIdentityPolicyOpt(std::string policy);
LDAPIdentityOpt LDAPIdentityExpiryOpt(std::chrono::nanoseconds d);

// A cache that asks the provider first; the options apply in order. Never fails.
Result<std::shared_ptr<Credentials>> NewLDAPIdentity(std::string stsEndpoint,
                                                     std::string ldapUsername,
                                                     std::string ldapPassword,
                                                     std::vector<LDAPIdentityOpt> opts = {});

// The success document of AssumeRoleWithLDAPIdentity.
struct AssumeRoleWithLDAPResponse {
  // The assumed role's session: its temporary keys and the subject they were issued to.
  struct {
    struct {
      std::string AccessKey;
      std::string SecretKey;
      Time Expiration{};  // zero when the document has none
      std::string SessionToken;
    } Credentials;
    std::string SubjectFromToken;
  } Session;
  struct {
    std::string RequestID;
  } ResponseMetadata;
};

// Root "AssumeRoleWithLDAPIdentityResponse" in the STS namespace, else an error; an expiration
// that is not an RFC 3339 date and time is an error too.
tarvel::Result<AssumeRoleWithLDAPResponse> decodeAssumeRoleWithLDAPResponse(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
tarvel::Result<Time> parseRFC3339(std::string_view text);

// "application/x-www-form-urlencoded" of the pairs, sorted by name.
std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace tarvel::credentials
