// Start-up refusals of the built binary: each check in its order, its message, where the
// usage text follows, and the exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace tarvel {
namespace {

using testing::ProcessResult;
using testing::readFile;
using testing::runProcess;

// Read once during static initialization, before any test runs; expand() puts it wherever an
// expected message says {usage}, so those cases compare the whole usage text byte for byte.
const std::string kUsage = readFile(std::string(TARVEL_TEST_DATA) + "/cli/usage_default.txt");
// Base64 of 32 bytes.
const std::string kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// Well-formed and plain http, so it gets past the endpoint checks and lets a case fail at a later
// one. The SSE-C refusal and the LDAP warnings depend on the scheme being http, and the warnings
// also on port 1.
const std::string kEndpoint = "--ombrix-endpoint=http://127.0.0.1:1";

// A folder with the files the cases name ({dir} in arguments and messages).
class StartupDir {
 public:
  // Each file leads to one outcome: empty.json parses but names no credential source, and
  // short.key merely has to exist, so that the missing certificate is what gets reported. The
  // three LDAP files differ only in their STS endpoint: http, https or none.
  StartupDir() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/tarvel-startup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write("empty.json", "{}");
    write("short.key", "0123456789");
    // Port 2 sets this endpoint apart from the one in kEndpoint, which has port 1, so a warning
    // shows which of the two was used.
    write("ldap_http.yaml",
          "ldap:\n  sts_endpoint: http://127.0.0.1:2\n  username: u\n"
          "  password: pw-secret\n");
    write("ldap_https.yaml",
          "ldap:\n  sts_endpoint: https://127.0.0.1:2\n  username: u\n"
          "  password: pw-secret\n");
    write("ldap.yaml", "ldap:\n  username: u\n  password: pw-secret\n");
  }
  ~StartupDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  void write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a child process opens the file.
    std::ofstream(dir_ + "/" + name) << content;
  }
  std::string dir_;
};

// Fills the placeholders of an argument or expected message. With dir
// "/tmp/tarvel-startup-abc123", "{dir}/none" becomes "/tmp/tarvel-startup-abc123/none". Each
// search starts again from the beginning, so the loop ends only because dir itself does not
// contain "{dir}".
std::string expand(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir);
  }
  // Replaced at most once, and after the folder, so the inserted usage text is not searched for
  // placeholders.
  if (auto at = text.find("{usage}"); at != std::string::npos) text.replace(at, 7, kUsage);
  return text;
}

struct StartupCase {
  std::string name;
  std::vector<std::string> args;
  std::string err;  // with --verbose; "{usage}" stands for the usage text
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for the parameter
// instead of a dump of its bytes.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class Startup : public ::testing::TestWithParam<StartupCase> {
 protected:
  // One folder serves all cases of the suite. Being a pointer, it is filled when the suite starts
  // rather than at static initialization, and the delete after the last case removes the folder
  // from disk.
  static inline StartupDir* dir_ = nullptr;
  static void SetUpTestSuite() { dir_ = new StartupDir; }
  static void TearDownTestSuite() { delete dir_; }
};

TEST_P(Startup, RefusedWithMessage) {
  const StartupCase& c = GetParam();
  std::vector<std::string> args{"--verbose"};
  // The table holds placeholders because it is built before SetUpTestSuite has made the folder;
  // the real path can only be filled in here.
  for (const auto& a : c.args) args.push_back(expand(a, dir_->path()));
  ProcessResult r = runProcess({TARVEL_GW_BINARY, "tarvel-gw", args, {}});
  // Tells a crash from a refusal: the process must end by itself, with status 1.
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  // Compared as a whole, so an additional line, such as an unexpected warning, fails the case too.
  EXPECT_EQ(r.err, expand(c.err, dir_->path()));
}

// A case passes the checks before its own, and what it leaves wrong for later ones shows the
// order: reload_interval has no endpoint either, yet only the interval is reported. In "c2Vj!cmV0"
// four valid characters precede the "!", hence byte 4 counted from zero. Port 99999 exceeds the
// maximum of 65535, while port 0 lets the system pick a free one, so listening succeeds and the
// TLS checks are reached. The names become test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Binary, Startup,
    ::testing::Values(
        StartupCase{"reload_interval", {"--reload-interval=soon"},
                    "invalid reload interval: invalid duration \"soon\"\n"},
        StartupCase{"sse_key_twice", {"--sse-file=x", "--sse-encoded-key=" + kKey},
                    "cannot read SSE key from both file and command-line\n{usage}"},
        // The key file is checked before the missing endpoint.
        StartupCase{"sse_file_unreadable", {"--sse-file={dir}/none"},
                    "failed to read SSE key from file: open {dir}/none: no such file or "
                    "directory\n"},
        // The key text itself never appears.
        StartupCase{"sse_key_not_base64", {"--sse-encoded-key=c2Vj!cmV0"},
                    "failed to parse base64 encoded SSE key: invalid base64 at input "
                    "byte 4\n"},
        StartupCase{"endpoint_missing", {}, "Ombrix endpoint is required\n{usage}"},
        StartupCase{"sse_needs_https", {"--sse-encoded-key=" + kKey, kEndpoint},
                    "Ombrix endpoint \"http://127.0.0.1:1\" using SSE-C must start with "
                    "https://\n"},
        StartupCase{"scheme_in_capitals", {"--ombrix-endpoint=HTTP://127.0.0.1:1"},
                    "Ombrix endpoint \"HTTP://127.0.0.1:1\" must start with either http:// or "
                    "https://\n"},
        StartupCase{"creds_file_and_ldap_policy", {kEndpoint, "--creds-file=c", "--ldap-policy=p"},
                    "cannot fetch credentials from both file and command-line\n{usage}"},
        StartupCase{"creds_file_unreadable", {kEndpoint, "--creds-file={dir}/none.yaml"},
                    "failed to read credentials from file: open {dir}/none.yaml: no such file "
                    "or directory\n"},
        StartupCase{"creds_file_without_source", {kEndpoint, "--creds-file={dir}/empty.json"},
                    "failed to read credentials from file: no credentials provided, either "
                    "static or LDAP must be configured\n"},
        StartupCase{"static_and_ldap", {kEndpoint, "--access-key-id=a", "--ldap-username=u"},
                    "cannot combine static and LDAP credentials on the command-line\n{usage}"},
        StartupCase{"session_token_alone", {kEndpoint, "--session-token=t"},
                    "failed to parse static credentials: access key ID is required\n"},
        StartupCase{"ldap_expiration_in_days", {kEndpoint, "--ldap-username=u", "--ldap-expiration=1d"},
                    "invalid LDAP expiration: unknown unit \"d\" in duration \"1d\"\n"},
        StartupCase{"ldap_without_password", {kEndpoint, "--ldap-username=u"},
                    "failed to parse LDAP credentials: password is required\n"},
        StartupCase{"no_credentials", {kEndpoint}, "no credentials specified\n"},
        // Time limits come after the credentials.
        StartupCase{"header_timeout_zero",
                    {kEndpoint, "--access-key-id=a", "--secret-access-key=b", "--header-timeout=0"},
                    "invalid header timeout: \"0\" is not a positive duration\n"},
        StartupCase{"upstream_timeout_not_a_duration",
                    {kEndpoint, "--access-key-id=a", "--secret-access-key=b",
                     "--upstream-timeout=soon"},
                    "invalid upstream timeout: invalid duration \"soon\"\n"},
        StartupCase{"endpoint_not_a_url",
                    {"--ombrix-endpoint=http://[::1", "--access-key-id=a", "--secret-access-key=b"},
                    "failed to create proxy: parse \"http://[::1\": mismatch\n"},
        StartupCase{"checksum_mode_unknown",
                    {kEndpoint, "--access-key-id=a", "--secret-access-key=b",
                     "--checksum-mode=check"},
                    "invalid checksum mode \"check\": forward or verify\n"},
        StartupCase{"listen_invalid_port",
                    {kEndpoint, "--access-key-id=a", "--secret-access-key=b",
                     "--local-endpoint=127.0.0.1:99999"},
                    "unable to listen on 127.0.0.1:99999: listen tcp: address 99999: invalid "
                    "port\n"},
        // The socket is open before the TLS files are looked at.
        StartupCase{"cert_without_key",
                    {kEndpoint, "--access-key-id=a", "--secret-access-key=b",
                     "--local-endpoint=127.0.0.1:0", "--local-cert-file={dir}/none.pem"},
                    "both TLS certificate and key files must be specified\n{usage}"},
        StartupCase{"cert_unreadable",
                    {kEndpoint, "--access-key-id=a", "--secret-access-key=b",
                     "--local-endpoint=127.0.0.1:0", "--local-cert-file={dir}/none.pem",
                     "--local-key-file={dir}/short.key"},
                    "failed to load TLS certificate/key pair: open {dir}/none.pem: no such "
                    "file or directory\n"}),
    [](const auto& info) { return info.param.name; });

// LDAP over plain http:// is allowed, with a warning that names the endpoint the password goes
// to and never the password. The listening address is refused so that start-up ends there.
TEST(StartupWarning, LDAPPasswordOverPlainHTTP) {
  const StartupDir dir;
  const std::string ldap[] = {"--ldap-username=u", "--ldap-password=pw-secret"};
  // With https here, only a file's own http sts_endpoint can cause the warning.
  const std::string https = "--ombrix-endpoint=https://127.0.0.1:1";
  // The file cases show that sts_endpoint takes precedence both ways: http there warns despite an
  // https store endpoint, and https there silences the warning despite an http one. Without it the
  // store endpoint decides.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string warnedEndpoint;  // "" when there is no warning
  } cases[] = {
      {"command line, http", {kEndpoint, ldap[0], ldap[1]}, "http://127.0.0.1:1"},
      {"command line, https", {https, ldap[0], ldap[1]}, ""},
      {"file, http sts_endpoint",
       {https, "--creds-file={dir}/ldap_http.yaml"},
       "http://127.0.0.1:2"},
      {"file, https sts_endpoint", {kEndpoint, "--creds-file={dir}/ldap_https.yaml"}, ""},
      {"file, the endpoint's http",
       {kEndpoint, "--creds-file={dir}/ldap.yaml"},
       "http://127.0.0.1:1"},
  };
  // Expected in every case, which also proves that the credentials were accepted and start-up went
  // on to listening.
  const std::string refused =
      "unable to listen on 127.0.0.1:99999: listen tcp: address 99999: invalid port\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--verbose", "--local-endpoint=127.0.0.1:99999"};
    for (const auto& a : c.args) args.push_back(expand(a, dir.path()));
    ProcessResult r = runProcess({TARVEL_GW_BINARY, "tarvel-gw", args, {}});
    EXPECT_EQ(r.exitStatus, 1);
    // An empty warnedEndpoint gives an empty warning, so the comparison below then demands the
    // refusal alone and fails on a needless warning.
    const std::string warning = c.warnedEndpoint.empty()
                                    ? ""
                                    : "warning: the LDAP password is sent unencrypted to STS "
                                      "endpoint \"" +
                                          c.warnedEndpoint + "\"; use https://\n";
    EXPECT_EQ(r.err, warning + refused);
    // The expectation above does not stop the test when it fails, so a leaked password is still
    // reported separately, whatever the text around it.
    EXPECT_EQ(r.err.find("pw-secret"), std::string::npos);
  }
}

// Without verbose logging a refusal leaves standard error empty unless the usage text follows.
TEST(StartupQuiet, NoCredentialsWritesNothing) {
  // The same arguments as the no_credentials case but without --verbose: the message expected
  // there must vanish, leaving the exit status as the only sign of the refusal.
  ProcessResult r = runProcess({TARVEL_GW_BINARY, "tarvel-gw", {kEndpoint}, {}});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tarvel
