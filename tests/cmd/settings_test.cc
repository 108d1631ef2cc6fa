/*
 * Checks how settings are read from environment variables, first through the two helpers and then
 * through settingsFromEnvironment as a whole. ScopedEnv objects put each variable into a known
 * state before the code under test reads it. The last test reads the settings twice, once with
 * every listed variable unset and once with all of them set.
 */
#include "cmd/settings.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>

namespace tarvel::cmd {
namespace {

using tarvel::testing::ScopedEnv;

TEST(GetBoolEnvWithDefault, WordsAndFallbacks) {
  // Case is ignored but spaces are not trimmed. A word that is not recognised gives the default,
  // as "enabled" with default true does, and so does an empty value.
  const struct {
    const char* value;  // nullptr: unset
    bool defaultValue;
    bool want;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true},   {"1", false, true},
      {"on", false, true},     {"YES", false, true},    {"TrUe", false, true},
      {"0", true, false},      {"Off", true, false},    {"no", true, false},
      {"FALSE", true, false},  {"", false, false},      {"", true, true},
      {"2", false, false},     {"enabled", true, true}, {" yes", false, false},
      {"t", false, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARVEL_TEST_BOOL", c.value);
    EXPECT_EQ(getBoolEnvWithDefault("TARVEL_TEST_BOOL", c.defaultValue), c.want)
        << (c.value ? c.value : "(unset)") << " default " << c.defaultValue;
  }
}

// Unlike in the boolean helper, an empty value counts as set here; only an unset variable gives
// the fallback.
TEST(GetEnvWithDefault, EmptyValueIsKept) {
  {
    ScopedEnv env("TARVEL_TEST_TEXT", nullptr);
    EXPECT_EQ(getEnvWithDefault("TARVEL_TEST_TEXT", "fallback"), "fallback");
  }
  ScopedEnv env("TARVEL_TEST_TEXT", "");
  EXPECT_EQ(getEnvWithDefault("TARVEL_TEST_TEXT", "fallback"), "");
}

TEST(SettingsFromEnvironment, EveryVariableAndDefault) {
  const char* const names[] = {
      "VERBOSE",         "LOCAL_ENDPOINT",  "LOCAL_CERT_FILE",    "LOCAL_KEY_FILE",
      "EXIT_ENDPOINT",   "OMBRIX_ENDPOINT", "OMBRIX_CACERT_FILE", "OMBRIX_REGION",
      "OMBRIX_INSECURE", "RELOAD_INTERVAL", "SSE_FILE",           "SSE_ENCODED_KEY",
      "CREDS_FILE",      "ACCESS_KEY_ID",   "SECRET_ACCESS_KEY",  "SESSION_TOKEN",
      "LDAP_USERNAME",   "LDAP_PASSWORD",   "LDAP_POLICY",        "LDAP_EXPIRATION"};
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  // The vector keeps these objects alive to the end of the test. As plain locals of the loop they
  // would be gone before the settings are read.
  for (const char* n : names) unset.push_back(std::make_unique<ScopedEnv>(n, nullptr));

  const Settings d = settingsFromEnvironment();
  EXPECT_FALSE(d.verbose || d.version || d.exitEndpoint || d.ombrixInsecure);
  EXPECT_EQ(d.localEndpoint, "localhost:9000");
  EXPECT_EQ(d.region, "us-east-1");
  EXPECT_EQ(d.reloadInterval, "30s");
  // Pointers to the fields let one loop check every text setting whose default is empty.
  for (const std::string* empty :
       {&d.localCertFile, &d.localKeyFile, &d.ombrixEndpoint, &d.ombrixCACertFile, &d.sseFile,
        &d.sseEncodedKey, &d.credsFile, &d.accessKeyID, &d.secretAccessKey, &d.sessionToken,
        &d.ldapUsername, &d.ldapPassword, &d.ldapPolicy, &d.ldapExpiration}) {
    EXPECT_EQ(*empty, "");
  }

  std::vector<std::unique_ptr<ScopedEnv>> set;
  // Each variable holds its own name, so a field filled from the wrong variable fails and shows
  // which one it read.
  for (const char* n : names) set.push_back(std::make_unique<ScopedEnv>(n, n));
  // The switches need real boolean words on top, since a value such as "VERBOSE" is not one and
  // would leave them at their default of false.
  set.push_back(std::make_unique<ScopedEnv>("VERBOSE", "on"));
  set.push_back(std::make_unique<ScopedEnv>("EXIT_ENDPOINT", "yes"));
  set.push_back(std::make_unique<ScopedEnv>("OMBRIX_INSECURE", "1"));
  const Settings s = settingsFromEnvironment();
  EXPECT_TRUE(s.verbose && s.exitEndpoint && s.ombrixInsecure);
  // No variable in the list sets version, so it must stay false.
  EXPECT_FALSE(s.version);
  // RELOAD_INTERVAL holds a text that is no duration and still has to arrive unchanged: the values
  // are copied here, not parsed.
  const std::pair<const std::string*, const char*> fields[] = {
      {&s.localEndpoint, "LOCAL_ENDPOINT"},        {&s.localCertFile, "LOCAL_CERT_FILE"},
      {&s.localKeyFile, "LOCAL_KEY_FILE"},         {&s.ombrixEndpoint, "OMBRIX_ENDPOINT"},
      {&s.ombrixCACertFile, "OMBRIX_CACERT_FILE"}, {&s.region, "OMBRIX_REGION"},
      {&s.reloadInterval, "RELOAD_INTERVAL"},      {&s.sseFile, "SSE_FILE"},
      {&s.sseEncodedKey, "SSE_ENCODED_KEY"},       {&s.credsFile, "CREDS_FILE"},
      {&s.accessKeyID, "ACCESS_KEY_ID"},           {&s.secretAccessKey, "SECRET_ACCESS_KEY"},
      {&s.sessionToken, "SESSION_TOKEN"},          {&s.ldapUsername, "LDAP_USERNAME"},
      {&s.ldapPassword, "LDAP_PASSWORD"},          {&s.ldapPolicy, "LDAP_POLICY"},
      {&s.ldapExpiration, "LDAP_EXPIRATION"}};
  for (const auto& [field, name] : fields) EXPECT_EQ(*field, name);
}

}  // namespace
}  // namespace tarvel::cmd
