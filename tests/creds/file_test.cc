/*
 * Writes credentials files into a temporary directory and checks what is made of them, from a
 * single parse up to a running reload loop. The parsing tests pass tables of name, content and
 * expected line through check, which sums up each outcome with describe. The reload tests keep one
 * holder across ordered steps, change the file, trigger a reload directly, by SIGHUP or by ticker,
 * then compare the log text and the held cache. Logging is a shared switch, on for the length of
 * each test, and stderr is captured to read it.
 */
#include "creds/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "credentials/sts_ldap_identity.h"
#include "creds/ldap.h"
#include "creds/static.h"
#include "logger/logger.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace tarvel::creds {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::StderrCapture;
using tarvel::testing::ThreadCount;
using tarvel::testing::WaitForThreadCount;

const std::string kEndpoint = "https://gateway.example.com";
// The secret, token and password are distinctive texts, so a plain substring search in
// expectNoSecretIn is enough to spot one in a log.
const std::string kSecret = "SECRET-wJalrXUtnFEMI";
const std::string kToken = "TOKEN-FwoGZXIvYXdzE";
const std::string kPassword = "PASSWORD-correct-horse";

const std::string kUnknown = "unknown format for LDAP credentials file";
const std::string kNoCreds = "no credentials provided, either static or LDAP must be configured";
const std::string kCombined = "cannot combine static and LDAP credentials";
// This line is expected before the outcome of a reload asked for by signal; reloads by ticker or
// by direct call are expected without it.
const std::string kSighup = "SIGHUP received - request to refresh creds\n";

std::string staticYAML(const std::string& key) {
  return "static:\n  access_key_id: " + key + "\n  secret_access_key: " + kSecret +
         "\n  session_token: " + kToken + "\n";
}
std::string staticJSON(const std::string& key) {
  return R"({"static": {"access_key_id": ")" + key + R"(", "secret_access_key": ")" + kSecret +
         R"(", "session_token": ")" + kToken + R"("}})";
}
// The closing line feed and the two-space indent let callers append either a further key of the
// ldap mapping, such as "  policy: ", or a whole new top-level section. The user is pasted in
// unquoted, so passing '' in quotes yields an empty YAML string and passing nothing yields a null.
std::string ldapYAML(const std::string& user) {
  return "ldap:\n  username: " + user + "\n  password: " + kPassword + "\n";
}

// The source a file gives, in one line: its fields, or why it was refused and at which step.
std::string describe(const std::string& path) {
  // Two steps can fail and get different prefixes: "error: " when the file can't be read or parsed
  // into a source, "refused: " when the parsed source fails its own checks.
  const auto cfg = credsConfigFromFile(kEndpoint, path);
  if (!cfg) return "error: " + cfg.error().message();
  // Built only for its checks; the cache itself is dropped and the fields are read from the source
  // below.
  if (auto built = (*cfg)->Creds(); !built) return "refused: " + built.error().message();
  if (const auto* s = dynamic_cast<const staticCfg*>(cfg->get())) {
    return "static " + s->AccessKeyID + " " + s->SecretAccessKey + " " + s->SessionToken;
  }
  // A cast to a reference throws std::bad_cast on a mismatch, so a third kind of source would fail
  // the test instead of being described as LDAP.
  const auto& l = dynamic_cast<const ldapCfg&>(**cfg);
  std::string out = "ldap " + l.STSEndpoint + " " + l.Username + " " + l.Password;
  if (!l.Policy.empty()) out += " policy " + l.Policy;
  // Printed as a bare count of nanoseconds, so 1h reads "expires 3600000000000". An absent
  // expiration adds nothing, which keeps it distinct from one of zero.
  if (l.Expiration) out += " expires " + std::to_string(l.Expiration->count());
  return out;
}

const std::string kStaticAKID = "static AKID " + kSecret + " " + kToken;
const std::string kLDAPAlice = "ldap " + kEndpoint + " alice " + kPassword;

// Compares what two caches contain. Pointers are no use for that here, since a reload installs a
// new cache even when the settings are the same.
bool holds(const std::shared_ptr<credentials::Credentials>& got,
           const std::shared_ptr<credentials::Credentials>& want) {
  return credentials::Credentials::SameState(*got, *want);
}
std::shared_ptr<credentials::Credentials> staticCache(const std::string& key) {
  return credentials::NewStaticV4(key, kSecret, kToken);
}
// The endpoint is fixed to kEndpoint, so this matches only files that leave sts_endpoint out and
// fall back to the endpoint handed to the loader.
std::shared_ptr<credentials::Credentials> ldapCache(const std::string& user) {
  return credentials::NewLDAPIdentity(kEndpoint, user, kPassword).value();
}

// Waits, a few seconds at most, until the holder holds another cache than `held` (a reload
// installs one even from an unchanged file); gives what it holds then.
std::shared_ptr<credentials::Credentials> awaitNewCache(
    const Creds& holder, const std::shared_ptr<credentials::Credentials>& held) {
  // The steady clock keeps the limit of five seconds independent of changes to the system time. On
  // timeout the result is still `held`, so callers must compare it with what they passed in to
  // notice that no reload came.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto now = holder.Load();
  while (now == held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    now = holder.Load();
  }
  return now;
}

class CredsFileTest : public ::testing::Test {
 protected:
  // The tests compare log text exactly, so logging has to be on. That also gives an expected empty
  // log its meaning: nothing was said, rather than logging being off. The flag outlives the
  // fixture, hence the reset in TearDown.
  void SetUp() override { logger::Enabled = true; }
  void TearDown() override { logger::Enabled = false; }

  std::string path(const std::string& name) const { return dir_.path(name); }

  // Replaced by rename, so a reader sees a half-written file only when the test writes one.
  void write(const std::string& name, const std::string& content) {
    // The temporary file sits beside its target, because rename replaces a file in one step only
    // within the same file system.
    const std::string tmp = path(name) + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream still open at the rename could leave content unwritten when the reader
    // looks.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::rename(tmp.c_str(), path(name).c_str()), 0);
  }

  struct Case {
    std::string name;  // the file's name in the test's directory
    std::string content;
    std::string want;  // as describe gives it
  };
  // Each case gets its file written, described and removed again, so rows may reuse one name with
  // different content. A failed expectation doesn't stop the loop, and the name and content in the
  // message tell which row it was.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Needed for names with a directory in them, such as "x.json/creds"; for plain names the
      // directory exists and the call does nothing.
      std::filesystem::create_directories(std::filesystem::path(path(c.name)).parent_path());
      write(c.name, c.content);
      EXPECT_EQ(describe(path(c.name)), c.want) << c.name << ": " << c.content;
      std::filesystem::remove(path(c.name));
    }
  }

  // Takes the log as text, so it can be run on a step's output as well as on the whole log at the
  // end.
  static void expectNoSecretIn(const std::string& log) {
    for (const auto& secret : {kSecret, kToken, kPassword}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }

  // GoogleTest builds a new fixture object for every test, so each one has its own directory and
  // no file carries over.
  tarvel::testing::TempDir dir_{"creds_file_test"};
};

// The extensions .json, .yaml and .yml settle the format, and the error then comes from that one
// parser. With other names JSON is tried first and YAML second, and if neither gives a usable
// mapping the answer is the general "unknown format" message. So "hello" is an unknown format in
// "creds" but a scalar in the wrong place in "creds.yaml".
TEST_F(CredsFileTest, FormatFollowsExtension) {
  // Valid either way, but only JSON finds the section spelt in upper case.
  const std::string upperCaseJSON =
      R"({"LDAP": {"username": "alice", "password": ")" + kPassword + R"("}})";
  // The upper-case JSON text serves as a probe for the parser used: read as JSON it gives the LDAP
  // source, read as YAML its "LDAP" key goes unnoticed and no credentials are found.
  check({
      {"creds.yaml", staticYAML("AKID"), kStaticAKID},
      {"creds.yml", staticYAML("AKID"), kStaticAKID},
      {"creds.json", staticJSON("AKID"), kStaticAKID},
      {"creds.txt", staticJSON("AKID"), kStaticAKID},
      {"creds", staticYAML("AKID"), kStaticAKID},
      {"creds.conf", "static: [", "error: " + kUnknown},
      {"creds", "hello", "error: " + kUnknown},
      {"creds.json", staticYAML("AKID"), "error: json: syntax error"},
      {"creds.yaml", "static:\n  - AKID\n", "error: yaml: static: expected a mapping, got a list"},
      {"creds.yaml", "hello", "error: yaml: credentials: expected a mapping, got a scalar"},
      {"creds.json", "[]", "error: json: credentials: expected a mapping, got an array"},
      // Only the last path element has an extension.
      {"x.json/creds", staticYAML("AKID"), kStaticAKID},
      // Compared exactly, so upper case is no extension: JSON is tried first.
      {"creds.YAML", upperCaseJSON, kLDAPAlice},
      {"creds.yaml", upperCaseJSON, "error: " + kNoCreds},
      {"creds.txt", upperCaseJSON, kLDAPAlice},
      {"creds.YAML", ldapYAML("alice"), kLDAPAlice},
      // An empty YAML document holds no sections; JSON needs a value.
      {"creds", "", "error: " + kNoCreds},
      {"creds.yaml", "", "error: " + kNoCreds},
      {"creds.json", "", "error: json: incomplete JSON"},
      {"creds.yaml", staticYAML("AKID") + "\n\n", kStaticAKID},
  });
}

// A section counts when it is present and not null. An empty mapping therefore counts, so two
// empty ones already conflict, while "ldap:" with no value beside a full static section leaves the
// static source in force.
TEST_F(CredsFileTest, SectionsDecideTheSource) {
  // Some rows repeat a key on purpose: appending "  password: ''" to ldapYAML gives two password
  // lines, and the refusal shows that the later one wins. Null values for a field leave it empty,
  // so "username: ~" ends in the same refusal as a missing username.
  check({
      {"c.yaml", staticYAML("AKID") + ldapYAML("alice"), "error: " + kCombined},
      {"c.json", R"({"static": {}, "ldap": {}})", "error: " + kCombined},
      {"c.yaml", "other: 1\n", "error: " + kNoCreds},
      {"c.yaml", "static: ~\nldap: null\n", "error: " + kNoCreds},
      {"c.json", R"({"static": null, "ldap": null, "other": [1]})", "error: " + kNoCreds},
      {"c.json", "null", "error: " + kNoCreds},
      {"c.yaml", staticYAML("AKID") + "ldap:\n", kStaticAKID},
      // Present but empty: the source's own checks refuse it.
      {"c.yaml", "static: {}\n", "refused: access key ID is required"},
      {"c.json", R"({"ldap": {}})", "refused: username is required"},
      {"c.yaml", ldapYAML("alice"), kLDAPAlice},
      {"c.yaml", ldapYAML("alice") + "  sts_endpoint: https://sts.example.com\n",
       "ldap https://sts.example.com alice " + kPassword},
      {"c.yaml", ldapYAML("alice") + "  password: ''\n", "refused: password is required"},
      {"c.yaml", ldapYAML("") + "  username: ~\n", "refused: username is required"},
      {"c.yaml", "ldap:\n  username: [alice]\n",
       "error: yaml: ldap.username: expected a string, got a list"},
      {"c.yaml", "static: AKID\n", "error: yaml: static: expected a mapping, got a scalar"},
      {"c.json", R"({"static": {"access_key_id": {}}})",
       "error: json: static.access_key_id: expected a string, got an object"},
      {"c.json", R"({"static": {"access_key_id": 12}})",
       "error: json: static.access_key_id: expected a string, got a number"},
      {"c.json", R"({"ldap": true})", "error: json: ldap: expected a mapping, got a boolean"},
  });
}

TEST_F(CredsFileTest, ExpirationIsADurationInYAMLAndNanosecondsInJSON) {
  // Left open after the key, so each row supplies its value and line feed. The JSON prefix below
  // is open as well, which is why its rows end in two closing braces.
  const std::string yaml = ldapYAML("alice") + "  expiration: ";
  const std::string json =
      R"({"ldap": {"username": "alice", "password": ")" + kPassword + R"(", "expiration": )";
  const std::string tooShort = "refused: invalid expiration duration (15 minutes - 1 year)";
  // Expected for unquoted values that YAML reads as numbers. Quoting changes the outcome: '3600'
  // is a string, reaches the duration parser and fails there for want of a unit.
  const std::string plainNumber =
      "error: yaml: ldap.expiration: expected a duration such as \"1h\", got a number";
  // Both limits are inclusive: 15m is 900 s, or 900000000000 ns, and 8760h is 31536000 s; both
  // pass, while 8760h1ns is refused. The JSON rows show that notation matters too: 3.6e12 equals
  // the accepted 3600000000000 but isn't written as an integer, so it is refused.
  check({
      {"c.yaml", yaml + "1h\n", kLDAPAlice + " expires 3600000000000"},
      {"c.yaml", yaml + "15m\n", kLDAPAlice + " expires 900000000000"},
      {"c.yaml", yaml + "8760h\n", kLDAPAlice + " expires 31536000000000000"},
      {"c.yaml", yaml + "\"1h30m\"\n", kLDAPAlice + " expires 5400000000000"},
      {"c.yaml", yaml + "~\n", kLDAPAlice},
      {"c.yaml", yaml + "10m\n", tooShort},
      {"c.yaml", yaml + "8760h1ns\n", tooShort},
      {"c.yaml", yaml + "3600\n", plainNumber},
      {"c.yaml", yaml + "0\n", plainNumber},
      {"c.yaml", yaml + "1.5e3\n", plainNumber},
      {"c.yaml", yaml + "-.5E-3\n", plainNumber},
      {"c.yaml", yaml + "+1_000.\n", plainNumber},
      {"c.yaml", yaml + "0x1F_ff\n", plainNumber},
      {"c.yaml", yaml + "0o17\n", plainNumber},
      {"c.yaml", yaml + "0b1_01\n", plainNumber},
      {"c.yaml", yaml + "-.Inf\n", plainNumber},
      {"c.yaml", yaml + ".NaN\n", plainNumber},
      // Found with fuzz/creds_and_key on a long input: std::regex recursed once per character.
      {"c.yaml", yaml + std::string(1 << 20, '1') + "\n", plainNumber},
      {"c.yaml", yaml + "0x\n",
       "error: yaml: ldap.expiration: unknown unit \"x\" in duration \"0x\""},
      {"c.yaml", yaml + "+0x1\n",
       "error: yaml: ldap.expiration: unknown unit \"x\" in duration \"+0x1\""},
      {"c.yaml", yaml + "+.nan\n", "error: yaml: ldap.expiration: invalid duration \"+.nan\""},
      {"c.yaml", yaml + "1e\n",
       "error: yaml: ldap.expiration: unknown unit \"e\" in duration \"1e\""},
      {"c.yaml", yaml + "!!int 3600\n",
       "error: yaml: ldap.expiration: expected a duration, got a value tagged "
       "\"tag:yaml.org,2002:int\""},
      {"c.yaml", yaml + "!!str 2h\n", kLDAPAlice + " expires 7200000000000"},
      {"c.yaml", yaml + "'3600'\n",
       "error: yaml: ldap.expiration: missing unit in duration \"3600\""},
      {"c.yaml", yaml + "soon\n", "error: yaml: ldap.expiration: invalid duration \"soon\""},
      {"c.yaml", yaml + "{h: 1}\n",
       "error: yaml: ldap.expiration: expected a duration, got a mapping"},
      {"c.json", json + "3600000000000}}", kLDAPAlice + " expires 3600000000000"},
      {"c.json", json + "null}}", kLDAPAlice},
      {"c.json", json + "600000000000}}", tooShort},
      {"c.json", json + "\"1h\"}}",
       "error: json: ldap.expiration: expected an integer number of nanoseconds, got a string"},
      {"c.json", json + "3.6e12}}",
       "error: json: ldap.expiration: expected an integer number of nanoseconds, got a number"},
  });
}

TEST_F(CredsFileTest, PolicyMustBeAJSONObject) {
  // The policy is a string holding JSON, not a nested mapping. The rows put it in single quotes
  // because YAML then leaves the double quotes inside untouched.
  const std::string yaml = ldapYAML("alice") + "  policy: ";
  const std::string refused = "refused: invalid policy format, must be a valid JSON string";
  // These refusals carry the "refused: " prefix, so the file itself parsed and the policy was only
  // examined when the source was built. The text null passes as well as an object, and the policy
  // comes back exactly as written, blanks included.
  check({
      {"c.yaml", yaml + "'{\"Version\": \"2012-10-17\"}'\n",
       kLDAPAlice + " policy {\"Version\": \"2012-10-17\"}"},
      {"c.yaml", yaml + "'null'\n", kLDAPAlice + " policy null"},
      {"c.yaml", yaml + "'[]'\n", refused},
      {"c.yaml", yaml + "'\"{}\"'\n", refused},
      {"c.yaml", yaml + "'{'\n", refused},
      {"c.json",
       R"({"ldap": {"username": "alice", "password": ")" + kPassword + R"(", "policy": "{}"}})",
       kLDAPAlice + " policy {}"},
  });
}

TEST_F(CredsFileTest, JSONKeysIgnoreLetterCaseYAMLKeysDoNot) {
  // The last two rows show the two levels at which YAML differs: an upper-case section name is not
  // found at all, while a capitalised field name inside a found section leaves that field empty.
  check({
      {"c.json",
       R"({"LDAP": {"UserName": "alice", "PASSWORD": ")" + kPassword +
           R"(", "Sts_Endpoint": "https://sts.example.com"}})",
       "ldap https://sts.example.com alice " + kPassword},
      {"c.json",
       R"({"Static": {"Access_Key_ID": "AKID", "secret_access_key": ")" + kSecret +
           R"(", "SESSION_TOKEN": ")" + kToken + R"("}})",
       kStaticAKID},
      {"c.yaml", "LDAP:\n  username: alice\n  password: x\n", "error: " + kNoCreds},
      {"c.yaml", "ldap:\n  Username: alice\n  password: x\n", "refused: username is required"},
  });
}

// Covers one failure from each step: the missing file can't be read, and bad.yaml parses but lacks
// its secret. The caller gets the reason in the result, so the log must stay empty even with
// logging on.
TEST_F(CredsFileTest, NewCredsFromFileFailsQuietly) {
  write("bad.yaml", "static:\n  access_key_id: AKID\n");
  const struct {
    std::string file;
    std::string want;
  } cases[] = {
      {"missing.yaml", "open " + path("missing.yaml") + ": no such file or directory"},
      {"bad.yaml", "secret access key is required"},
  };
  for (const auto& c : cases) {
    StderrCapture log;
    const auto got = NewCredsFromFile(kEndpoint, path(c.file), 0s);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message(), c.want) << c.file;
    EXPECT_EQ(log.Text(), "") << c.file;
  }
}

// The steps build on each other: a failing step must leave the cache of the last good one, so
// "half written" still expects AKID2 from the step before. Reordering or removing a step changes
// what later ones should expect.
TEST_F(CredsFileTest, ReloadKeepsCredsUntilFileHoldsValidOnes) {
  const std::string file = path("creds.yaml");
  write("creds.yaml", staticYAML("AKID1"));
  auto holder = NewCredsFromFile(kEndpoint, file, 0s).value();
  // The two prefixes name the step that failed: the first for a file that can't be read or parsed,
  // the second for a parsed source that can't be turned into a cache, such as one with an empty
  // username.
  const std::string failedRead = "Failed to reload LDAP configuration (keeping existing): ";
  const std::string failedUpdate = "Failed to update LDAP configuration (keeping existing): ";
  const std::string reloaded = "Reloaded LDAP configuration from file \"" + file + "\"\n";
  // The change is kept as a function because the rows are built before the loop; a direct write
  // would run at once and leave only the last content for every step.
  const struct {
    std::string name;
    std::function<void()> change;
    std::string wantLog;
    std::shared_ptr<credentials::Credentials> wantCache;
  } steps[] = {
      {"unchanged", [] {}, "", staticCache("AKID1")},
      {"deleted", [&] { std::filesystem::remove(file); },
       failedRead + "open " + file + ": no such file or directory\n", staticCache("AKID1")},
      {"restored with a new key", [&] { write("creds.yaml", staticYAML("AKID2")); }, reloaded,
       staticCache("AKID2")},
      {"half written", [&] { write("creds.yaml", "static:\n  access_key_id: \"AKI"); },
       failedRead + "yaml: line 2: illegal EOF in scalar\n", staticCache("AKID2")},
      {"trailing line feed added", [&] { write("creds.yaml", staticYAML("AKID2") + "\n"); }, "",
       staticCache("AKID2")},
      {"now LDAP", [&] { write("creds.yaml", ldapYAML("alice")); }, reloaded, ldapCache("alice")},
      {"username emptied", [&] { write("creds.yaml", ldapYAML("''")); },
       failedUpdate + "username is required\n", ldapCache("alice")},
      {"both sections", [&] { write("creds.yaml", ldapYAML("bob") + staticYAML("AKID1")); },
       failedRead + kCombined + "\n", ldapCache("alice")},
      {"back to static", [&] { write("creds.yaml", staticYAML("AKID1")); }, reloaded,
       staticCache("AKID1")},
  };
  // A changed file isn't enough for a log line: the added line feed alters the bytes but not the
  // settings, so that step expects silence like the unchanged one.
  for (const auto& s : steps) {
    s.change();
    // A fresh capture for each step, so the text compared holds only this reload's output.
    StderrCapture log;
    // Called directly on this thread, so log and cache are final on return and need no waiting,
    // unlike in the signal and ticker tests.
    reload(*holder, kEndpoint, file);
    EXPECT_EQ(log.Text(), s.wantLog) << s.name;
    EXPECT_TRUE(holds(holder->Load(), s.wantCache)) << s.name;
    expectNoSecretIn(log.Text());
  }
}

// An interval of 0s leaves SIGHUP as the only trigger. Each step checks first that writing the
// file alone does nothing, then that the signal brings a reload.
TEST_F(CredsFileTest, SighupReloadsWithoutInterval) {
  const std::string file = path("creds.json");
  write("creds.json", staticJSON("AKID1"));
  StderrCapture log;
  // The signal must already be taken care of when this returns, because the default action of
  // SIGHUP would end the test process at the first raise.
  auto holder = NewCredsFromFile(kEndpoint, file, 0s).value();
  const std::string reloaded = "Reloaded LDAP configuration from file \"" + file + "\"\n";
  const struct {
    std::string name;
    std::string content;
    std::string wantLog;  // after the SIGHUP line
    std::shared_ptr<credentials::Credentials> wantCache;
  } steps[] = {
      {"new key", staticJSON("AKID2"), reloaded, staticCache("AKID2")},
      {"unchanged", staticJSON("AKID2"), "", staticCache("AKID2")},
      {"now LDAP", R"({"ldap": {"username": "alice", "password": ")" + kPassword + R"("}})",
       reloaded, ldapCache("alice")},
  };
  EXPECT_EQ(log.Text(), "");  // a start that works says nothing
  std::string wantAll;
  for (const auto& s : steps) {
    const auto held = holder->Load();
    // The capture spans all the steps, so each one remembers where the log ended and looks only at
    // what follows.
    const std::size_t from = log.Text().size();
    write("creds.json", s.content);
    // No ticker: nothing reads the file before the signal. An absence has no event to await,
    // so this is a short look.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.Text().substr(from), "") << s.name;
    EXPECT_EQ(holder->Load(), held) << s.name;
    ASSERT_EQ(::raise(SIGHUP), 0);
    const std::string want = kSighup + s.wantLog;
    // Gathers the expected output of each step for the comparison after the stop, which also
    // catches lines that came later than a step's own check.
    wantAll += want;
    EXPECT_EQ(log.WaitFor(from, want).substr(from), want) << s.name;
    // The reload has run once it installed its cache, the unchanged one too.
    const auto now = awaitNewCache(*holder, held);
    EXPECT_NE(now, held) << s.name;
    EXPECT_TRUE(holds(now, s.wantCache)) << s.name;
  }

  // Stopped, the loop has ended (woken by the stop rather than left behind after the wait),
  // so the log is complete: nothing after a reload that had nothing to say.
  const std::size_t threads = ThreadCount();
  holder->StopReloading();
  EXPECT_TRUE(WaitForThreadCount(threads - 1));
  EXPECT_EQ(log.Text(), wantAll);
  expectNoSecretIn(log.Text());
}

// Here no signal is sent, so the reloads come from the 100ms interval alone. The file has no
// extension, which takes the reload through the attempt at both formats as well.
TEST_F(CredsFileTest, TickerReloadsUntilStopped) {
  const std::string file = path("creds");
  write("creds", staticYAML("AKID1"));
  StderrCapture log;
  auto holder = NewCredsFromFile(kEndpoint, file, 100ms).value();
  const std::string reloaded = "Reloaded LDAP configuration from file \"" + file + "\"\n";

  write("creds", staticYAML("AKID2"));
  // The holder is read right after this wait, so the test relies on the new cache being installed
  // before the line is logged.
  EXPECT_EQ(log.WaitFor(0, reloaded), reloaded);
  EXPECT_TRUE(holds(holder->Load(), staticCache("AKID2")));

  // Unchanged across ticks: nothing more to say. Each tick installs a cache; once the second
  // has, the first has finished.
  const auto before = holder->Load();
  // Chained on the pointer returned each time: the second wait starts from `first`, so it can't be
  // satisfied by the same tick again.
  const auto first = awaitNewCache(*holder, before);
  ASSERT_NE(first, before);
  ASSERT_NE(awaitNewCache(*holder, first), first);
  EXPECT_EQ(log.Text(), reloaded);

  // Stopped, the loop's thread has ended: a change is never read.
  const std::size_t threads = ThreadCount();
  holder->StopReloading();
  // The file may change only after the thread is gone; otherwise a last tick could still pick up
  // AKID3 and the checks below would depend on timing.
  ASSERT_TRUE(WaitForThreadCount(threads - 1));
  write("creds", staticYAML("AKID3"));
  EXPECT_EQ(log.Text(), reloaded);
  EXPECT_TRUE(holds(holder->Load(), staticCache("AKID2")));
}

}  // namespace
}  // namespace tarvel::creds
