// Certificates made at test time with the openssl command, shared by the HTTP tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvel::http::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", just as an empty one does, so a caller cannot tell the
// two apart.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream is a temporary, closed at the end of the statement, so
// the content is there for a command or reader that comes next.
inline void writeAll(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A CA, a server certificate it signed for 127.0.0.1 and localhost, and a self-signed one for
// the same names, made once with the openssl command.
class TLSFiles : public ::testing::Test {
 public:
  // Runs once for each suite named after this fixture or an alias of it, so each suite works in a
  // directory of its own.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "tarvel-tls-XXXXXX").string();
    // mkdtemp puts the real name in place of the X's in tmpl itself. If it fails, dir_ stays null,
    // which the teardown allows for.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    writeAll(*dir_ / "server.ext",
             "basicConstraints=critical,CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
    // The steps are joined with &&, so the first failure ends the script and becomes its status.
    // The CA comes first because signing server.csr needs ca.pem and ca.key.
    const std::string script =
        "cd '" + dir_->string() + "' && { " + "openssl req -x509" + key +
        " -subj /CN=tarvel-test-ca -keyout ca.key -out ca.pem" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&" +
        " openssl req -new" + key + " -subj /CN=localhost -keyout server.key -out server.csr &&" +
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
        " -extfile server.ext -out server.pem &&" + " openssl req -x509" + key +
        " -subj /CN=localhost -keyout self.key -out self.pem" +
        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost &&" +
        " openssl x509 -in ca.pem -outform DER -out ca.der; } >openssl.log 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << readAll(*dir_ / "openssl.log");
  }

  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  static std::string path(const char* name) { return (*dir_ / name).string(); }
  static std::string file(const char* name) { return readAll(*dir_ / name); }

  static inline fs::path* dir_ = nullptr;
};

}  // namespace tarvel::http::testing
