// The built binary's command line: help, version, parser complaints, environment defaults.
#include <gtest/gtest.h>

#include "support/process.h"

namespace tarvel {
namespace {

using testing::ProcessResult;
using testing::readFile;
using testing::runProcess;

// TARVEL_TEST_DATA, like TARVEL_GW_BINARY further down, is a macro the build has to define as a
// string.
const std::string kDataDir = std::string(TARVEL_TEST_DATA) + "/cli/";

// What start-up says, with verbose logging, once the command line is accepted and no upstream
// is named.
const std::string kAfterParsing = "Ombrix endpoint is required\n{usage}";
// Differs from kAfterParsing only in the usage text, where VERBOSE from the environment appears as
// the switch's default.
const std::string kAfterParsingVerboseEnv = "Ombrix endpoint is required\n{usage_verbose_env}";

// The values include blanks, quotes, a backslash, a tab, bytes outside ASCII and an empty setting,
// so the usage text also shows how defaults are quoted. That text is compared exactly with
// usage_env.txt, so a change here needs the matching change there.
const std::vector<std::string> kEveryVariable = {
    "VERBOSE=On",
    "EXIT_ENDPOINT=YES",
    "OMBRIX_INSECURE=1",
    "LOCAL_ENDPOINT=",
    "LOCAL_CERT_FILE=/etc/tarvel/cert.pem",
    "LOCAL_KEY_FILE=/etc/tarvel/key.pem",
    "OMBRIX_ENDPOINT=https://s3.example.test:8443",
    "OMBRIX_CACERT_FILE=/etc/ca dir/ca.pem",
    "OMBRIX_REGION=eu \"north\"\\1",
    "RELOAD_INTERVAL=1m\t",
    "HEADER_TIMEOUT=30s",
    "IDLE_TIMEOUT=1m",
    "BODY_TIMEOUT=90s",
    "SEND_TIMEOUT=45s",
    "UPSTREAM_TIMEOUT=10m",
    "CHECKSUM_MODE=verify",
    "METRICS_ENDPOINT=127.0.0.1:9100",
    "ACCESS_LOG=/var/log/tarvel gw/access.log",
    "SSE_FILE=/keys/\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87.bin",
    "SSE_ENCODED_KEY=c2VjcmV0LWtleQ==",
    "CREDS_FILE=creds.yaml",
    "ACCESS_KEY_ID=AKIDEXAMPLE",
    "SECRET_ACCESS_KEY=wJalrXUtnFEMI-secret",
    "SESSION_TOKEN=token-secret",
    "LDAP_USERNAME=alice",
    "LDAP_PASSWORD=pa55word-secret",
    "LDAP_POLICY=readonly",
    "LDAP_EXPIRATION=1d",
};

// Filled by position in the table below. argv0 comes last because it has a default, which lets
// rows leave it out.
struct CliCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string out;
  std::string err;  // "{usage}" and "{usage_env}" stand for the fixture files
  std::string argv0 = "tarvel-gw";
};

// GoogleTest finds this by argument type and prints the case name in its messages instead of the
// object's raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Swaps markers for fixture text and returns text without markers as it is. Each marker is
// replaced once, at its first occurrence. The closing brace is part of the search, so "{usage}"
// doesn't match inside "{usage_env}".
std::string expand(std::string text) {
  // VERBOSE set in the environment shows as the switch's default in the usage text.
  if (auto at = text.find("{usage_verbose_env}"); at != std::string::npos) {
    std::string usage = readFile(kDataDir + "usage_default.txt");
    const std::string plain = "Ombrix logging enabled\n";
    // The fixture must contain this line: if find came back with npos, replace would throw
    // std::out_of_range.
    usage.replace(usage.find(plain), plain.size(), "Ombrix logging enabled (default true)\n");
    text.replace(at, std::string_view("{usage_verbose_env}").size(), usage);
  }
  for (const auto& [marker, file] :
       {std::pair{"{usage}", "usage_default.txt"}, std::pair{"{usage_env}", "usage_env.txt"}}) {
    if (auto at = text.find(marker); at != std::string::npos) {
      text.replace(at, std::string_view(marker).size(), readFile(kDataDir + file));
    }
  }
  return text;
}

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, OutputAndStatus) {
  const CliCase& c = GetParam();
  // The binary to run and the name it is told it was run by are separate, which lets a case check
  // that the version line repeats the name as invoked.
  ProcessResult r = runProcess({TARVEL_GW_BINARY, c.argv0, c.args, c.env});
  // Keeps a death by signal apart from an ordinary exit with the wrong status.
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, expand(c.err));
}

const std::string kVersion = "tarvel-gw version 1.0.0";

// Status tells the stages apart: 0 for help and version, 2 for a line the parser rejects, 1 for an
// accepted line that then lacks an endpoint. The endpoint message appears only with verbose
// logging, so its absence shows that the switch stayed off. In the last case --region takes
// "--verbose" as its value, which leaves logging off and only the usage text. The case names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Binary, Cli,
    ::testing::Values(
        // Help: usage on standard error, status 0, whatever else is on the line.
        CliCase{"help_h", {"-h"}, {}, 0, "", "{usage}"},
        CliCase{"help_long", {"--help"}, {}, 0, "", "{usage}"},
        CliCase{"help_single_dash", {"-help"}, {}, 0, "", "{usage}"},
        CliCase{"help_before_unknown", {"--h", "--bogus"}, {}, 0, "", "{usage}"},
        CliCase{"help_shows_environment_defaults", {"-h"}, kEveryVariable, 0, "", "{usage_env}"},

        // Version: one line without a line feed, before any other check.
        CliCase{"version", {"--version"}, {}, 0, kVersion, ""},
        CliCase{"version_with_value", {"-version=T"}, {"VERBOSE=1"}, 0, kVersion, ""},
        CliCase{"version_program_path_as_invoked",
                {"-version"},
                {},
                0,
                "/opt/bin/tarvel-gw version 1.0.0",
                "",
                "/opt/bin/tarvel-gw"},
        CliCase{"version_switched_off_again", {"-version", "-version=false"}, {}, 1, "", "{usage}"},

        // Parser complaints: one line, the usage text, status 2; parsing comes before version.
        CliCase{"unknown_after_version",
                {"--version", "--bogus"},
                {},
                2,
                "",
                "flag provided but not defined: -bogus\n{usage}"},
        CliCase{"unknown_with_value",
                {"-bogus=1", "--version"},
                {},
                2,
                "",
                "flag provided but not defined: -bogus\n{usage}"},
        CliCase{"bad_switch_value",
                {"-verbose=maybe"},
                {},
                2,
                "",
                "invalid boolean value \"maybe\" for -verbose: parse error\n{usage}"},
        CliCase{"bad_switch_value_quoted",
                {"--exit-endpoint=\"on\"\n"},
                {},
                2,
                "",
                "invalid boolean value \"\\\"on\\\"\\n\" for -exit-endpoint: parse error\n{usage}"},
        CliCase{"missing_value",
                {"-verbose", "--region"},
                {},
                2,
                "",
                "flag needs an argument: -region\n{usage}"},
        CliCase{"three_dashes", {"---verbose"}, {}, 2, "", "bad flag syntax: ---verbose\n{usage}"},
        CliCase{"empty_name", {"-=x"}, {}, 2, "", "bad flag syntax: -=x\n{usage}"},

        // Verbose logging from the environment and the command line.
        CliCase{"verbose_switch", {"--verbose"}, {}, 1, "", kAfterParsing},
        CliCase{"verbose_env_yes", {}, {"VERBOSE=yes"}, 1, "", kAfterParsingVerboseEnv},
        CliCase{"verbose_env_mixed_case", {}, {"VERBOSE=oN"}, 1, "", kAfterParsingVerboseEnv},
        CliCase{"verbose_env_two", {}, {"VERBOSE=2"}, 1, "", "{usage}"},
        CliCase{"verbose_env_enabled", {}, {"VERBOSE=enabled"}, 1, "", "{usage}"},
        CliCase{"verbose_env_empty", {}, {"VERBOSE="}, 1, "", "{usage}"},
        CliCase{"verbose_env_overridden",
                {"--verbose=false"},
                {"VERBOSE=TRUE"},
                1,
                "",
                "{usage_verbose_env}"},
        CliCase{"word_ends_parsing", {"serve", "--verbose"}, {}, 1, "", "{usage}"},
        CliCase{"double_dash_ends_parsing", {"--", "--verbose"}, {}, 1, "", "{usage}"},
        CliCase{
            "text_option_takes_next_argument", {"--region", "--verbose"}, {}, 1, "", "{usage}"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvel
