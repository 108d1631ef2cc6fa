/*
 * Tests the client side of TLS: loading PEM files into a CertPool, finding the system's roots, and
 * setting up a context and a stream that check the server's name and chain. The pool tests write
 * small PEM files into the fixture's directory and compare pool sizes and error texts. The
 * handshake tests run a real server and client over loopback in one io_context and compare the
 * verification result with OpenSSL's own text. Environment variables naming the system's roots are
 * changed within a scope, so that later tests find them as they were.
 */
#include "http/tls_client.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/tls_client_asio.h"
#include "test_certs.h"

namespace tarvel::http {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

using testing::readAll;
using testing::TLSFiles;
using testing::writeAll;

// Wraps bytes as a PEM block of the given type, whether or not they are valid DER, which lets the
// tests build broken certificates.
std::string pemBlock(const std::string& type, const std::string& der) {
  // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
  // extra one. For the 17 bytes of "not a certificate" that is 4 * 6 + 1 = 25.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<int>(der.size()));
  // The count returned leaves out the NUL, so this cuts it off: 25 becomes 24 in the example
  // above.
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN " + type + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

using CAFile = TLSFiles;

// Pins down which text counts as a block. Damaged framing or base64 is passed over without an
// error, while a well-formed CERTIFICATE block that does not parse ends the load with one.
TEST_F(CAFile, BlocksAndErrors) {
  const std::string ca = file("ca.pem");
  const std::string server = file("server.pem");
  const std::string key = file("server.key");  // a PRIVATE KEY block
  const std::string notDER = pemBlock("CERTIFICATE", "not a certificate");
  // The DER is a complete certificate followed by four more bytes, so it fails for what is left
  // over and not for its start.
  const std::string trailing = pemBlock("CERTIFICATE", file("ca.der") + "junk");
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  std::string crlf;
  for (char c : ca) c == '\n' ? crlf += "\r\n" : crlf += c;

  const struct {
    const char* name;
    std::string content;
    std::size_t certs;      // in the pool afterwards
    // The number in the text counts decoded blocks of any type from 0. With a key before the bad
    // certificate it is #1, but a block with bad base64 takes no number, so there it stays #0.
    const char* errPrefix;  // "" for success; else the text before the path
  } cases[] = {
      {"empty", "", 0, ""},
      {"blank", " \n\t\r\n  \n", 0, ""},
      {"no block", "just some text\n", 0, ""},
      {"one", ca, 1, ""},
      {"two", ca + server, 2, ""},
      {"indented", "  \n\n" + ca + "\n\n  ", 1, ""},
      {"crlf", crlf, 1, ""},
      {"text between", "junk before\n" + ca + "junk between\n" + server + "junk after", 2, ""},
      {"key skipped", key + ca, 1, ""},
      {"unterminated", ca + "-----BEGIN CERTIFICATE-----\nMIIB\n", 1, ""},
      {"wrong end type", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END KEY-----\n" + ca, 1, ""},
      {"bad base64 is no block", badBase64 + ca, 1, ""},
      {"not DER", notDER, 0, "failed to parse certificate #0 from "},
      {"not DER after a cert", ca + notDER + server, 1, "failed to parse certificate #1 from "},
      {"key counted", key + notDER, 0, "failed to parse certificate #1 from "},
      {"bad base64 not counted", badBase64 + notDER, 0, "failed to parse certificate #0 from "},
      {"trailing data", ca + key + trailing, 1, "failed to parse certificate #2 from "},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, and the path is kept because the expected error text
    // contains it.
    const std::string p = (*dir_ / ("case" + std::to_string(i++) + ".pem")).string();
    writeAll(p, c.content);
    CertPool pool;
    auto r = AppendCertsFromPEMFile(pool, p);
    // Checked on failure too: certificates before the bad block stay in the pool and those after
    // it are not added. So ca + notDER + server leaves 1.
    EXPECT_EQ(pool.Size(), c.certs);
    if (*c.errPrefix == '\0') {
      EXPECT_FALSE(r.has_error()) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_error());
    const std::string want = c.errPrefix + p + ": ";
    const std::string got = r.error().message();
    EXPECT_EQ(got.substr(0, want.size()), want);
    // The reason after the path comes from the parser, so the test asks just that there is one and
    // does not fix its wording.
    EXPECT_GT(got.size(), want.size()) << "no reason given: " << got;
  }
}

TEST_F(CAFile, AddsToWhatThePoolHolds) {
  CertPool pool;
  ASSERT_FALSE(AppendCertsFromPEMFile(pool, path("ca.pem")).has_error());
  // Taken between the two loads to show that a copy does not share later additions: the pool goes
  // on to 2 while the copy stays at 1.
  CertPool copy = pool;
  ASSERT_FALSE(AppendCertsFromPEMFile(pool, path("server.pem")).has_error());
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(copy.Size(), 1u);
}

TEST_F(CAFile, Unreadable) {
  CertPool pool;
  const std::string missing = path("missing.pem");
  auto r = AppendCertsFromPEMFile(pool, missing);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");

  // A directory can be opened for reading but not read, so this reaches the second kind of error,
  // "read" instead of "open".
  r = AppendCertsFromPEMFile(pool, dir_->string());
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message(), "read " + dir_->string() + ": is a directory");
  EXPECT_EQ(pool.Size(), 0u);
}

using tarvel::testing::ScopedEnv;

TEST_F(TLSFiles, SystemCertPool) {
  {
    auto system = SystemCertPool();
    ASSERT_TRUE(system.has_value()) << system.error().message();
    // Either is enough: a system may keep its roots in one bundle, which is loaded, or in
    // directories, which the pool just lists.
    EXPECT_TRUE(system->Size() > 0 || !system->Directories().empty());
  }
  const std::string missing = path("missing");
  {
    // OpenSSL's variables move the system's roots.
    ScopedEnv file(X509_get_default_cert_file_env(), path("ca.pem").c_str());
    // The variable takes a list separated by colons. The directory that does not exist is dropped
    // from the pool's list and the one that does is kept.
    ScopedEnv dirs(X509_get_default_cert_dir_env(), (missing + ":" + dir_->string()).c_str());
    auto pool = SystemCertPool();
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    EXPECT_EQ(pool->Size(), 1u);
    EXPECT_EQ(pool->Directories(), std::vector<std::string>{dir_->string()});
  }
  // With neither a file nor a directory to be found, the result is an error and not an empty pool,
  // which would make each later handshake fail without saying why.
  ScopedEnv file(X509_get_default_cert_file_env(), missing.c_str());
  ScopedEnv dirs(X509_get_default_cert_dir_env(), missing.c_str());
  auto none = SystemCertPool();
  ASSERT_TRUE(none.has_error());
  EXPECT_NE(none.error().message().find("open " + missing + ": no such file or directory"),
            std::string::npos)
      << none.error().message();
}

struct Handshake {
  bool finished = false;  // both sides, within the time allowed
  boost::system::error_code client;
  boost::system::error_code server;
  std::string verifyError;  // the client's
  std::string serverName;   // the SNI the server saw
};

// One TLS handshake over loopback between a server presenting certFile and a client set up
// by the code under test.
Handshake handshake(const std::string& certFile, const std::string& keyFile,
                    const TLSClientConfig& config, const std::string& host) {
  Handshake h;
  ssl::context serverCtx(ssl::context::tls_server);
  serverCtx.use_certificate_chain_file(certFile);
  serverCtx.use_private_key_file(keyFile, ssl::context::pem);
  // Built before any socket is opened, so a refused configuration ends the helper with finished
  // still false.
  auto clientCtx = NewTLSClientContext(config);
  if (!clientCtx) {
    ADD_FAILURE() << clientCtx.error().message();
    return h;
  }

  boost::asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TLSStream client(ioc, *clientCtx);
  // The name to send and to check has to be set before the handshake starts, since the ClientHello
  // carries it.
  auto prepared = PrepareTLSStream(client, host, config.insecureSkipVerify);
  if (!prepared) {
    ADD_FAILURE() << prepared.error().message();
    return h;
  }
  std::optional<TLSStream> server;
  // Counts the sides that have ended, well or not. Both chains of handlers run on the thread that
  // calls run_for, so it needs no lock.
  int done = 0;

  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      h.server = ec;
      ++done;
      return;
    }
    // The server stream lives outside the handler because its handshake goes on after the handler
    // returns.
    server.emplace(std::move(s), serverCtx);
    server->async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
      h.server = ec;
      // Null when the client sent no name, as with an IP address for host; serverName then stays
      // "".
      if (const char* sni =
              SSL_get_servername(server->native_handle(), TLSEXT_NAMETYPE_host_name)) {
        h.serverName = sni;
      }
      ++done;
    });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) {
      h.client = ec;
      ++done;
      return;
    }
    client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
      h.client = ec;
      if (ec) client.next_layer().close();  // so the server does not wait for more
      ++done;
    });
  });
  // Returns as soon as both chains are done. The limit is there so that a stuck handshake fails
  // the test instead of hanging it.
  ioc.run_for(std::chrono::seconds(10));
  h.finished = done == 2;
  h.verifyError = TLSVerifyError(client);
  return h;
}

// Expected texts come from the linked OpenSSL, so the table does not depend on how a given release
// words them.
std::string verifyText(long code) { return X509_verify_cert_error_string(code); }

TEST_F(TLSFiles, LoopbackHandshake) {
  // The test CA is added to the system's roots and does not replace them, as for a user who names
  // a CA file of their own.
  auto withCA = SystemCertPool();
  ASSERT_TRUE(withCA.has_value()) << withCA.error().message();
  ASSERT_FALSE(AppendCertsFromPEMFile(*withCA, path("ca.pem")).has_error());
  const TLSClientConfig trustCA{false, *withCA};
  const TLSClientConfig system{false, std::nullopt};
  const TLSClientConfig insecure{true, std::nullopt};
  // A pool's certificate is trusted as it is, even a leaf its issuer signed.
  CertPool leaf;
  ASSERT_FALSE(AppendCertsFromPEMFile(leaf, path("server.pem")).has_error());
  CertPool self;
  ASSERT_FALSE(AppendCertsFromPEMFile(self, path("self.pem")).has_error());
  const TLSClientConfig trustLeaf{false, leaf};
  const TLSClientConfig trustSelf{false, self};

  const struct {
    const char* name;
    const char* cert;  // with its key beside it
    // A reference, so the configurations above must outlive the table.
    const TLSClientConfig& config;
    const char* host;
    std::string verifyError;  // "" for a completed handshake
    const char* serverName;
  } cases[] = {
      {"IP against IP SAN", "server", trustCA, "127.0.0.1", "", ""},
      {"DNS name", "server", trustCA, "localhost", "", "localhost"},
      {"trailing dot", "server", trustCA, "localhost.", "", "localhost"},
      {"system roots only", "server", system, "localhost",
       verifyText(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), "localhost"},
      {"other name", "server", trustCA, "s3.example.com", verifyText(X509_V_ERR_HOSTNAME_MISMATCH),
       "s3.example.com"},
      {"other IP", "server", trustCA, "127.0.0.2", verifyText(X509_V_ERR_IP_ADDRESS_MISMATCH), ""},
      {"bracketed IPv6", "server", trustCA, "[::1]", verifyText(X509_V_ERR_IP_ADDRESS_MISMATCH),
       ""},
      {"IP literal is no DNS name", "server", trustCA, "127.0.0.1.nip.io",
       verifyText(X509_V_ERR_HOSTNAME_MISMATCH), "127.0.0.1.nip.io"},
      {"self-signed", "self", trustCA, "localhost",
       verifyText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), "localhost"},
      {"leaf as root", "server", trustLeaf, "localhost", "", "localhost"},
      {"self-signed as root", "self", trustSelf, "127.0.0.1", "", ""},
      {"insecure, self-signed", "self", insecure, "localhost", "", "localhost"},
      {"insecure, other name", "server", insecure, "s3.example.com", "", "s3.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handshake h = handshake(path((std::string(c.cert) + ".pem").c_str()),
                                  path((std::string(c.cert) + ".key").c_str()), c.config, c.host);
    ASSERT_TRUE(h.finished);
    EXPECT_EQ(h.verifyError, c.verifyError);
    // The client must fail exactly in the rows that expect a verification error; a failure for
    // another reason shows here with its message.
    EXPECT_EQ(h.client.failed(), !c.verifyError.empty()) << h.client.message();
    // A client that rejects the certificate leaves the server's outcome open, so the server's
    // error and the name it saw are compared just for completed handshakes.
    if (c.verifyError.empty()) {
      EXPECT_FALSE(h.server.failed()) << h.server.message();
      EXPECT_EQ(h.serverName, c.serverName);
    }
  }

  // Without roots of its own the client trusts the system's.
  ScopedEnv file(X509_get_default_cert_file_env(), path("ca.pem").c_str());
  ScopedEnv dirs(X509_get_default_cert_dir_env(), path("missing").c_str());
  // The same configuration was refused in the "system roots only" row. It succeeds now because the
  // roots are looked up when the context is made, not when the configuration is.
  const Handshake h = handshake(path("server.pem"), path("server.key"), system, "localhost");
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.client.failed()) << h.client.message() << ": " << h.verifyError;
}

// An empty configuration must already verify the peer and start at TLS 1.2; skipping verification
// takes an explicit true.
TEST(NewTLSClientContext, RefusesOldProtocols) {
  auto ctx = NewTLSClientContext({});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()), SSL_VERIFY_PEER);
  auto insecure = NewTLSClientContext({true, std::nullopt});
  ASSERT_TRUE(insecure.has_value());
  EXPECT_EQ(SSL_CTX_get_verify_mode(insecure->native_handle()), SSL_VERIFY_NONE);
}

TEST(PrepareTLSStream, NeedsAName) {
  boost::asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  TLSStream s(ioc, ctx);
  EXPECT_TRUE(PrepareTLSStream(s, "", false).has_error());
  // Brackets are taken off an IPv6 literal such as "[::1]", so a pair with nothing inside is an
  // empty name too.
  EXPECT_TRUE(PrepareTLSStream(s, "[]", false).has_error());
}

}  // namespace
}  // namespace tarvel::http
