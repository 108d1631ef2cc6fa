/*
 * Holds the option table and the two helpers that build its rows at compile time. A row ties a
 * name and a variable to a field of Settings through a member pointer, so the code that walks the
 * table needs no knowledge of single options. settingsFromEnvironment fills the fields first,
 * defineFlags then offers the filled fields as command-line defaults, and the describing code
 * prints the same rows. A new option therefore needs a field in Settings and one row here.
 */
#include "cmd/options.h"

#include <array>

namespace tarvel::cmd {
namespace {

using K = Option::Kind;

// Leaves the text pointer null and the fallback empty. Readers of the table choose the pointer by
// kind, so a switch row must carry toggle and nothing else.
constexpr Option Switch(std::string_view name, std::string_view env, bool Settings::*field,
                        std::string_view help) {
  return {name, env, K::kSwitch, "", help, field, nullptr};
}

// Serves both texts and secrets, which differ only in kind. Passing kSwitch here would leave
// toggle null while settingsFromEnvironment writes through it, so switches must go through the
// other helper.
constexpr Option Text(std::string_view name, std::string_view env, std::string Settings::*field,
                      std::string_view fallback, std::string_view help, K kind = K::kText) {
  return {name, env, kind, fallback, help, nullptr, field};
}

// Names must be unique, since the flag lookup stops at the first match, and are written without a
// dash. The row order is the order of the configuration file and the manual page; the usage text
// sorts by name. Fallbacks are plain text that is parsed only later, as limitsFrom does with 5m.
// For region, an unset OMBRIX_REGION gives us-east-1, a set one replaces it even when empty, and
// -region overrides both.
constexpr std::array kOptions = {
    Switch("verbose", "VERBOSE", &Settings::verbose, "Ombrix logging enabled"),
    Switch("version", "", &Settings::version, "Print version information"),
    Text("local-endpoint", "LOCAL_ENDPOINT", &Settings::localEndpoint, "localhost:9000",
         "Local endpoint to bind to"),
    Text("local-cert-file", "LOCAL_CERT_FILE", &Settings::localCertFile, "",
         "Path to the TLS certificate file"),
    Text("local-key-file", "LOCAL_KEY_FILE", &Settings::localKeyFile, "",
         "Path to the TLS key file"),
    Switch("exit-endpoint", "EXIT_ENDPOINT", &Settings::exitEndpoint,
           "Enable exit endpoint (GET /ombrix/tarvel-gw/exit) to allow graceful shutdown of the "
           "server"),
    Text("ombrix-endpoint", "OMBRIX_ENDPOINT", &Settings::ombrixEndpoint, "",
         "Ombrix endpoint to connect to"),
    Text("ombrix-cacert-file", "OMBRIX_CACERT_FILE", &Settings::ombrixCACertFile, "",
         "Path to the TLS certificate file"),
    Text("region", "OMBRIX_REGION", &Settings::region, "us-east-1", "Ombrix region"),
    Switch("ombrix-insecure", "OMBRIX_INSECURE", &Settings::ombrixInsecure,
           "Ombrix endpoint is allowed to have an insecure TLS (dev only)"),
    Text("reload-interval", "RELOAD_INTERVAL", &Settings::reloadInterval, "30s",
         "Interval to reload configuration files (0 to disable automatic reload, default: 30s)"),
    Text("sse-file", "SSE_FILE", &Settings::sseFile, "", "File containing the SSE-C key"),
    Text("sse-encoded-key", "SSE_ENCODED_KEY", &Settings::sseEncodedKey, "",
         "Base64 encoded SSE-C key", K::kSecret),
    Text("creds-file", "CREDS_FILE", &Settings::credsFile, "", "File containing the credentials"),
    Text("access-key-id", "ACCESS_KEY_ID", &Settings::accessKeyID, "", "Access key ID"),
    Text("secret-access-key", "SECRET_ACCESS_KEY", &Settings::secretAccessKey, "",
         "Secret access key", K::kSecret),
    Text("session-token", "SESSION_TOKEN", &Settings::sessionToken, "",
         "Session token (optional)", K::kSecret),
    Text("ldap-username", "LDAP_USERNAME", &Settings::ldapUsername, "", "LDAP username"),
    Text("ldap-password", "LDAP_PASSWORD", &Settings::ldapPassword, "", "LDAP password",
         K::kSecret),
    Text("ldap-policy", "LDAP_POLICY", &Settings::ldapPolicy, "",
         "Policy to apply to the generated credentials"),
    Text("ldap-expiration", "LDAP_EXPIRATION", &Settings::ldapExpiration, "",
         "Requested expiration duration for credentials (e.g. 30m, 1h, 1d, ...)"),
    Text("header-timeout", "HEADER_TIMEOUT", &Settings::headerTimeout, "60s",
         "Time limit for a request head to arrive whole, from the connection's start or the "
         "request's first byte"),
    Text("idle-timeout", "IDLE_TIMEOUT", &Settings::idleTimeout, "120s",
         "Close a kept-alive client connection that sends no request for this long"),
    Text("body-timeout", "BODY_TIMEOUT", &Settings::bodyTimeout, "120s",
         "Abandon a request body that makes no progress for this long (nothing is stored)"),
    Text("send-timeout", "SEND_TIMEOUT", &Settings::sendTimeout, "120s",
         "Close a client connection that takes none of its answer for this long"),
    Text("upstream-timeout", "UPSTREAM_TIMEOUT", &Settings::upstreamTimeout, "5m",
         "Answer 504 when the upstream sends or takes nothing for this long while an answer is "
         "awaited"),
    Text("checksum-mode", "CHECKSUM_MODE", &Settings::checksumMode, "forward",
         "Upload checksums: forward them to the store as sent, or verify them here and send the "
         "store the plain upload (forward or verify)"),
    Text("metrics-endpoint", "METRICS_ENDPOINT", &Settings::metricsEndpoint, "",
         "Address of a plain-HTTP listener for GET /metrics, /healthz and /readyz (empty to "
         "disable)"),
    Text("access-log", "ACCESS_LOG", &Settings::accessLog, "",
         "File to append one JSON line per request to, reopened on SIGHUP (- for standard "
         "output, empty to disable)"),
};

}  // namespace

// The span points at static storage, so it and the texts in its rows stay valid for the whole run.
std::span<const Option> Options() { return kOptions; }

}  // namespace tarvel::cmd
