/*
 * Turns the raw settings into the sources of the SSE-C key and the credentials, or refuses to
 * start. startupChecks drives three helpers in order: keySource decides whether there is a key,
 * checkEndpoint uses that answer to choose the allowed schemes, and credsSource builds credentials
 * against the endpoint just checked. The helpers lean on showError not returning: after a failed
 * result they would go straight on to dereference it.
 */
#include "cmd/checks.h"

#include <chrono>
#include <optional>

#include "base/duration.h"
#include "creds/file.h"
#include "creds/ldap.h"
#include "creds/static.h"
#include "cmd/show_error.h"

namespace tarvel::cmd {
namespace {

// The file and the encoded literal exclude each other. With neither, the null result means no
// SSE-C, and startupChecks then lets checkEndpoint accept plain http.
std::shared_ptr<ssec::Key> keySource(const Settings& s, std::chrono::nanoseconds interval) {
  if (!s.sseFile.empty()) {
    if (!s.sseEncodedKey.empty()) {
      showError(true, "cannot read SSE key from both file and command-line");
    }
    auto k = ssec::NewKeyFromFile(s.sseFile, interval);
    if (!k) showError(false, "failed to read SSE key from file: %v", k.error());
    return std::move(*k);
  }
  if (!s.sseEncodedKey.empty()) {
    auto k = ssec::NewKeyFromEncodedLiteral(s.sseEncodedKey);
    if (!k) showError(false, "failed to parse base64 encoded SSE key: %v", k.error());
    return std::move(*k);
  }
  return nullptr;
}

void checkEndpoint(const Settings& s, bool withKey) {
  const std::string& ep = s.ombrixEndpoint;
  if (ep.empty()) showError(true, "Ombrix endpoint is required");
  if (withKey) {
    if (!ep.starts_with("https://")) {
      showError(false, "Ombrix endpoint %q using SSE-C must start with https://", ep);
    }
  } else if (!ep.starts_with("http://") && !ep.starts_with("https://")) {
    showError(false, "Ombrix endpoint %q must start with either http:// or https://", ep);
  }
}

std::shared_ptr<creds::Creds> credsSource(const Settings& s, std::chrono::nanoseconds interval) {
  // One non-empty field is enough to choose a kind: a session token alone selects static
  // credentials, and a value that came from the environment counts like one from the command line.
  const bool staticGiven =
      !s.accessKeyID.empty() || !s.secretAccessKey.empty() || !s.sessionToken.empty();
  const bool ldapGiven = !s.ldapUsername.empty() || !s.ldapPassword.empty() ||
                         !s.ldapPolicy.empty() || !s.ldapExpiration.empty();
  if (!s.credsFile.empty()) {
    if (staticGiven || ldapGiven) {
      showError(true, "cannot fetch credentials from both file and command-line");
    }
    auto c = creds::NewCredsFromFile(s.ombrixEndpoint, s.credsFile, interval);
    if (!c) showError(false, "failed to read credentials from file: %v", c.error());
    return std::move(*c);
  }
  if (staticGiven) {
    if (ldapGiven) showError(true, "cannot combine static and LDAP credentials on the command-line");
    auto c = creds::NewStaticCreds(s.accessKeyID, s.secretAccessKey, s.sessionToken);
    if (!c) showError(false, "failed to parse static credentials: %v", c.error());
    return std::move(*c);
  }
  if (ldapGiven) {
    // Stays empty when no expiration was given, which keeps that case apart from an expiration of
    // zero.
    std::optional<std::chrono::nanoseconds> expiration;
    if (!s.ldapExpiration.empty()) {
      auto d = ParseDuration(s.ldapExpiration);
      if (!d) showError(false, "invalid LDAP expiration: %v", d.error());
      expiration = *d;
    }
    auto c = creds::NewLDAPCreds(s.ombrixEndpoint, s.ldapUsername, s.ldapPassword, s.ldapPolicy,
                                 expiration);
    if (!c) showError(false, "failed to parse LDAP credentials: %v", c.error());
    creds::warnIfPasswordInClear(s.ombrixEndpoint);
    return std::move(*c);
  }
  showError(false, "no credentials specified");
}

}  // namespace

Sources startupChecks(const Settings& s) {
  // Parsed first because both sources take it; a bad interval is refused even when no file is
  // used.
  const auto interval = ParseDuration(s.reloadInterval);
  if (!interval) showError(false, "invalid reload interval: %v", interval.error());
  Sources out;
  out.key = keySource(s, *interval);
  checkEndpoint(s, out.key != nullptr);
  out.creds = credsSource(s, *interval);
  return out;
}

}  // namespace tarvel::cmd
