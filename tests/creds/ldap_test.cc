/*
 * Checks how LDAP settings are validated and turned into a credentials cache, without asking the
 * endpoint for anything. Most tests start from complete, change a few fields and call Creds:
 * accepted settings are compared through builds with a cache made directly by NewLDAPIdentity,
 * refused ones by their exact message. The last test takes the same path through NewLDAPCreds,
 * which puts the result in a holder.
 */
#include "creds/ldap.h"

#include <gtest/gtest.h>

#include "credentials/sts_ldap_identity.h"

namespace tarvel::creds {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const std::string kInvalidPolicy = "invalid policy format, must be a valid JSON string";
const std::string kInvalidExpiration = "invalid expiration duration (15 minutes - 1 year)";

// Valid as it stands, with policy and expiration unset, so a refusal in a test comes from the
// fields that test changed.
ldapCfg complete() {
  ldapCfg cfg;
  cfg.STSEndpoint = "https://sts.example.com";
  cfg.Username = "alice";
  cfg.Password = "hunter2";
  return cfg;
}

// The cache a source should build, compared field by field through the provider.
bool builds(const ldapCfg& cfg, std::vector<credentials::LDAPIdentityOpt> opts) {
  // A refusal counts as not building the expected cache, so callers expecting success see a plain
  // false.
  auto got = cfg.Creds();
  if (!got) return false;
  auto want =
      credentials::NewLDAPIdentity(cfg.STSEndpoint, cfg.Username, cfg.Password, std::move(opts));
  return credentials::Credentials::SameState(**got, *want.value());
}

// Most rows break several fields at once and expect only the first complaint, in the order
// endpoint, username, password, policy, expiration. A new check has to find its place in that
// order.
TEST(LDAPCfg, RefusesInOrderOfFields) {
  const struct {
    std::string name;
    void (*change)(ldapCfg&);
    std::string want;
  } cases[] = {
      {"nothing set", [](ldapCfg& c) { c = ldapCfg(); }, "STS endpoint is required"},
      {"no endpoint, bad policy",
       [](ldapCfg& c) { c.STSEndpoint.clear(), c.Policy = "[", c.Expiration = 1s; },
       "STS endpoint is required"},
      {"no username, no password", [](ldapCfg& c) { c.Username.clear(), c.Password.clear(); },
       "username is required"},
      {"no password, bad policy", [](ldapCfg& c) { c.Password.clear(), c.Policy = "["; },
       "password is required"},
      {"bad policy and expiration", [](ldapCfg& c) { c.Policy = "[]", c.Expiration = 1s; },
       kInvalidPolicy},
      {"bad expiration", [](ldapCfg& c) { c.Expiration = 1s; }, kInvalidExpiration},
  };
  for (const auto& c : cases) {
    auto cfg = complete();
    c.change(cfg);
    const auto got = cfg.Creds();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// The whole text must be one JSON value, an object or null, so `{"a":1} {}` fails for what follows
// the object. Accepted text is compared unaltered: " { } " keeps its blanks.
TEST(LDAPCfg, PolicyIsAJSONObjectPassedOnAsWritten) {
  const struct {
    std::string policy;
    bool ok;
  } cases[] = {
      {R"({"Version":"2012-10-17","Statement":[]})", true},
      {" { } ", true},
      {"null", true},
      {"[]", false},
      {R"("{}")", false},
      {"42", false},
      {"{", false},
      {R"({"a":1} {})", false},
  };
  for (const auto& c : cases) {
    auto cfg = complete();
    cfg.Policy = c.policy;
    if (c.ok) {
      EXPECT_TRUE(builds(cfg, {credentials::LDAPIdentityPolicyOpt(c.policy)})) << c.policy;
    } else {
      const auto got = cfg.Creds();
      ASSERT_FALSE(got) << c.policy;
      EXPECT_EQ(got.error().message(), kInvalidPolicy) << c.policy;
    }
  }
}

// Both ends are allowed: 15min and 8760h (365 days of 24 hours) pass, and one nanosecond beyond
// either is refused. Zero is refused too, so it doesn't stand for "not given"; leaving the
// optional empty does.
TEST(LDAPCfg, ExpirationWithinFifteenMinutesToAYear) {
  const struct {
    nanoseconds expiration;
    bool ok;
  } cases[] = {
      {15min, true},        {8760h, true}, {1h, true},   {15min - 1ns, false},
      {8760h + 1ns, false}, {0ns, false},  {-1h, false},
  };
  for (const auto& c : cases) {
    auto cfg = complete();
    cfg.Expiration = c.expiration;
    if (c.ok) {
      EXPECT_TRUE(builds(cfg, {credentials::LDAPIdentityExpiryOpt(c.expiration)}))
          << c.expiration.count();
    } else {
      const auto got = cfg.Creds();
      ASSERT_FALSE(got) << c.expiration.count();
      EXPECT_EQ(got.error().message(), kInvalidExpiration) << c.expiration.count();
    }
  }
}

TEST(LDAPCfg, OptionsOnlyWhenGiven) {
  auto cfg = complete();
  EXPECT_TRUE(builds(cfg, {}));
  // Shows that the comparison does see an option, without which the check above would prove
  // little.
  EXPECT_FALSE(builds(cfg, {credentials::LDAPIdentityExpiryOpt(1h)}));

  cfg.Policy = "{}";
  cfg.Expiration = 1h;
  EXPECT_TRUE(builds(
      cfg, {credentials::LDAPIdentityPolicyOpt("{}"), credentials::LDAPIdentityExpiryOpt(1h)}));
}

TEST(NewLDAPCreds, FillsHolderOrFails) {
  auto holder = NewLDAPCreds("https://sts.example.com", "alice", "hunter2", "{}", 2h);
  ASSERT_TRUE(holder) << holder.error().message();
  auto want = credentials::NewLDAPIdentity(
      "https://sts.example.com", "alice", "hunter2",
      {credentials::LDAPIdentityPolicyOpt("{}"), credentials::LDAPIdentityExpiryOpt(2h)});
  EXPECT_TRUE(credentials::Credentials::SameState(*(*holder)->Load(), *want.value()));
  (*holder)->StopReloading();  // nothing to stop

  // The empty policy and std::nullopt mean "not given", so the missing password is the only thing
  // left to refuse.
  const auto failed = NewLDAPCreds("https://sts.example.com", "alice", "", "", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "password is required");
}

}  // namespace
}  // namespace tarvel::creds
