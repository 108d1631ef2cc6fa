#include "cmd/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/ascii.h"

namespace tarvel::cmd {

std::string getEnvWithDefault(const char* name, std::string_view defaultValue) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(defaultValue);
}

bool getBoolEnvWithDefault(const char* name, bool defaultValue) {
  const char* v = std::getenv(name);
  if (v == nullptr) return defaultValue;
  const std::string lower = LowerASCII(v);
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return defaultValue;
}

Settings settingsFromEnvironment() {
  Settings s;
  s.verbose = getBoolEnvWithDefault("VERBOSE", false);
  s.localEndpoint = getEnvWithDefault("LOCAL_ENDPOINT", "localhost:9000");
  s.localCertFile = getEnvWithDefault("LOCAL_CERT_FILE", "");
  s.localKeyFile = getEnvWithDefault("LOCAL_KEY_FILE", "");
  s.exitEndpoint = getBoolEnvWithDefault("EXIT_ENDPOINT", false);
  s.ombrixEndpoint = getEnvWithDefault("OMBRIX_ENDPOINT", "");
  s.ombrixCACertFile = getEnvWithDefault("OMBRIX_CACERT_FILE", "");
  s.region = getEnvWithDefault("OMBRIX_REGION", "us-east-1");
  s.ombrixInsecure = getBoolEnvWithDefault("OMBRIX_INSECURE", false);
  s.reloadInterval = getEnvWithDefault("RELOAD_INTERVAL", "30s");
  s.sseFile = getEnvWithDefault("SSE_FILE", "");
  s.sseEncodedKey = getEnvWithDefault("SSE_ENCODED_KEY", "");
  s.credsFile = getEnvWithDefault("CREDS_FILE", "");
  s.accessKeyID = getEnvWithDefault("ACCESS_KEY_ID", "");
  s.secretAccessKey = getEnvWithDefault("SECRET_ACCESS_KEY", "");
  s.sessionToken = getEnvWithDefault("SESSION_TOKEN", "");
  s.ldapUsername = getEnvWithDefault("LDAP_USERNAME", "");
  s.ldapPassword = getEnvWithDefault("LDAP_PASSWORD", "");
  s.ldapPolicy = getEnvWithDefault("LDAP_POLICY", "");
  s.ldapExpiration = getEnvWithDefault("LDAP_EXPIRATION", "");
  s.headerTimeout = getEnvWithDefault("HEADER_TIMEOUT", "60s");
  s.idleTimeout = getEnvWithDefault("IDLE_TIMEOUT", "120s");
  s.bodyTimeout = getEnvWithDefault("BODY_TIMEOUT", "120s");
  s.upstreamTimeout = getEnvWithDefault("UPSTREAM_TIMEOUT", "5m");
  s.checksumMode = getEnvWithDefault("CHECKSUM_MODE", "forward");
  s.metricsEndpoint = getEnvWithDefault("METRICS_ENDPOINT", "");
  s.accessLog = getEnvWithDefault("ACCESS_LOG", "");
  return s;
}

void defineFlags(FlagSet& flags, Settings& s) {
  flags.Bool("verbose", &s.verbose, "Ombrix logging enabled");
  flags.Bool("version", &s.version, "Print version information");
  flags.String("local-endpoint", &s.localEndpoint, "Local endpoint to bind to");
  flags.String("local-cert-file", &s.localCertFile, "Path to the TLS certificate file");
  flags.String("local-key-file", &s.localKeyFile, "Path to the TLS key file");
  flags.Bool("exit-endpoint", &s.exitEndpoint,
             "Enable exit endpoint (GET /ombrix/tarvel-gw/exit) to allow graceful shutdown of "
             "the server");
  flags.String("ombrix-endpoint", &s.ombrixEndpoint, "Ombrix endpoint to connect to");
  flags.String("ombrix-cacert-file", &s.ombrixCACertFile, "Path to the TLS certificate file");
  flags.String("region", &s.region, "Ombrix region");
  flags.Bool("ombrix-insecure", &s.ombrixInsecure,
             "Ombrix endpoint is allowed to have an insecure TLS (dev only)");
  flags.String("reload-interval", &s.reloadInterval,
               "Interval to reload configuration files (0 to disable automatic reload, default: "
               "30s)");
  flags.String("sse-file", &s.sseFile, "File containing the SSE-C key");
  flags.Secret("sse-encoded-key", &s.sseEncodedKey, "Base64 encoded SSE-C key");
  flags.String("creds-file", &s.credsFile, "File containing the credentials");
  flags.String("access-key-id", &s.accessKeyID, "Access key ID");
  flags.Secret("secret-access-key", &s.secretAccessKey, "Secret access key");
  flags.Secret("session-token", &s.sessionToken, "Session token (optional)");
  flags.String("ldap-username", &s.ldapUsername, "LDAP username");
  flags.Secret("ldap-password", &s.ldapPassword, "LDAP password");
  flags.String("ldap-policy", &s.ldapPolicy, "Policy to apply to the generated credentials");
  flags.String("ldap-expiration", &s.ldapExpiration,
               "Requested expiration duration for credentials (e.g. 30m, 1h, 1d, ...)");
  flags.String("header-timeout", &s.headerTimeout,
               "Time limit for a request head to arrive whole, from the connection's start or the "
               "request's first byte");
  flags.String("idle-timeout", &s.idleTimeout,
               "Close a kept-alive client connection that sends no request for this long");
  flags.String("body-timeout", &s.bodyTimeout,
               "Abandon a request body that makes no progress for this long (nothing is stored)");
  flags.String("upstream-timeout", &s.upstreamTimeout,
               "Answer 504 when the upstream sends or takes nothing for this long while an "
               "answer is awaited");
  flags.String("checksum-mode", &s.checksumMode,
               "Upload checksums: forward them to the store as sent, or verify them here and send "
               "the store the plain upload (forward or verify)");
  flags.String("metrics-endpoint", &s.metricsEndpoint,
               "Address of a plain-HTTP listener for GET /metrics, /healthz and /readyz (empty to "
               "disable)");
  flags.String("access-log", &s.accessLog,
               "File to append one JSON line per request to, reopened on SIGHUP (- for standard "
               "output, empty to disable)");
}

}  // namespace tarvel::cmd
