// The gateway's settings: one field per option, defaulted from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/flags.h"

namespace tarvel::cmd {

struct Settings {
  bool verbose = false;
  bool version = false;
  std::string localEndpoint;
  std::string localCertFile;
  std::string localKeyFile;
  bool exitEndpoint = false;
  std::string ombrixEndpoint;
  std::string ombrixCACertFile;
  std::string region;
  bool ombrixInsecure = false;
  std::string reloadInterval;  // a duration, parsed by the start-up checks
  std::string sseFile;
  std::string sseEncodedKey;
  std::string credsFile;
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;
  std::string ldapUsername;
  std::string ldapPassword;
  std::string ldapPolicy;
  std::string ldapExpiration;  // a duration, parsed by the start-up checks
  // Time limits, durations parsed by limitsFrom.
  std::string headerTimeout;
  std::string idleTimeout;
  std::string bodyTimeout;
  std::string sendTimeout;
  std::string upstreamTimeout;
  std::string checksumMode;  // "forward" or "verify", checked when serving starts
  std::string metricsEndpoint;  // the admin listener's address; empty: none
  std::string accessLog;        // a file, "-" for standard output; empty: none
};

// The variable's value when it is set, even to the empty text; else the default.
std::string getEnvWithDefault(const char* name, std::string_view defaultValue);

// The default when the variable is unset or not one of 1/on/yes/true, 0/no/off/false in any
// case.
bool getBoolEnvWithDefault(const char* name, bool defaultValue);

// Every setting from its environment variable or its built-in default.
Settings settingsFromEnvironment();

// Defines every option on the flag set, bound to the fields of settings, whose current values
// become the defaults the usage text shows (never those of the secrets).
void defineFlags(FlagSet& flags, Settings& settings);

}  // namespace tarvel::cmd
