/*
 * Sets up OpenSSL for upstream connections in two stages: a context with the protocol floor, the
 * roots and the verify mode, then settings for one stream before its handshake. Roots come from a
 * PEM file or from the system's locations through one shared block reader, strict for the former
 * and lenient for the latter. After a failed handshake the stream can be asked what verification
 * found. OpenSSL's error queue belongs to the thread and outlives a call, so parsing empties it
 * first, lest an older error be reported as the cause.
 */
#include "http/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "base/file.h"
#include "http/tls_client_asio.h"

namespace tarvel::http {
namespace {

// The oldest queued OpenSSL error, which names the cause, then the queue emptied.
std::string opensslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* lib = ERR_lib_error_string(e);
  const char* reason = ERR_reason_error_string(e);
  if (reason == nullptr) return Format("error %x", static_cast<std::uint64_t>(e));
  return lib != nullptr ? Format("%s: %s", lib, reason) : reason;
}

// d2i_X509 moves p past the bytes it used, so p short of the end means leftovers: a 1000-byte
// certificate in a 1004-byte string is refused. The shared_ptr takes the certificate before that
// check, so a refused one is freed too.
Result<std::shared_ptr<x509_st>> parseCertificate(const std::string& der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Error::FromText(opensslErrorText());
  std::shared_ptr<x509_st> owned(cert, X509_free);
  if (p != end) return MakeError("trailing data after the certificate");
  return owned;
}

// One block as OpenSSL's PEM reader gives it, freed with it.
struct PEMBlock {
  // Null at the start, because a failed read may leave them unset and the destructor frees them
  // regardless; OPENSSL_free accepts null. A copy would free the same buffers twice.
  char* name = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  ~PEMBlock() {
    OPENSSL_free(name);
    OPENSSL_free(headers);
    OPENSSL_free(data);
  }
};

// Adds the content's certificates; strictly, the first bad one is an error naming its block.
// Blocks are counted from 0 whatever their type; a malformed one is passed over, uncounted.
Result<void> appendCerts(CertPool& pool, std::string_view content, const std::string& path,
                         bool strict) {
  // The BIO reads the caller's bytes in place, so content must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
  if (!bio) return MakeError("%s: %s", path, opensslErrorText());
  for (int n = 0;;) {
    // Marks the position before the read. A failed read that consumed nothing would fail the same
    // way again, so it ends the loop instead of repeating for ever.
    const std::size_t unread = BIO_ctrl_pending(bio.get());
    PEMBlock b;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &b.name, &b.headers, &b.data, &b.size) != 1) {
      // Running out of text is reported as a missing start line, which is the normal end here.
      // Other failures mean a malformed block, and reading goes on behind it.
      const bool noBlock = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (noBlock || BIO_ctrl_pending(bio.get()) == unread) return {};
      continue;
    }
    // Numbered before the type is looked at: in a file with a key and then a bad certificate, the
    // key is 0 and the error names #1.
    const int block = n++;
    if (std::string_view(b.name) != "CERTIFICATE") continue;
    auto cert = parseCertificate(std::string(reinterpret_cast<const char*>(b.data), b.size));
    if (!cert) {
      if (!strict) continue;
      // Certificates from earlier blocks stay in the pool when this error is returned.
      return MakeError("failed to parse certificate #%d from %s: %v", block, path, cert.error());
    }
    pool.AddCert(std::move(*cert));
  }
}

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<CertPool> SystemCertPool() {
  const std::string file = envOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string dirs = envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  CertPool pool;
  auto content = ReadFile(file);
  // The system's bundle is not ours to reject: a certificate that does not parse is left out.
  if (content) (void)appendCerts(pool, *content, file, false);
  // Splits at colons and skips empty parts: "/a::/b" gives "/a", "" and "/b" with i at 0, 3 and 4,
  // then 7, past the size of 6, ends the loop.
  for (std::size_t i = 0; i <= dirs.size();) {
    std::size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    if (!dir.empty() && isDirectory(dir)) pool.AddDirectory(std::move(dir));
    i = j + 1;
  }
  // An unreadable file alone is no error while a directory exists. A directory counts even if it
  // holds no certificate, since its content is not looked at here.
  if (pool.Size() == 0 && pool.Directories().empty()) {
    const std::string why =
        content ? Format("no certificate in %s", file) : content.error().message();
    return MakeError("load system root certificates: %s, and no directory %s", why, dirs);
  }
  return pool;
}

// Text without any certificate succeeds and adds nothing, so a caller that needs roots has to
// check the pool's size.
Result<void> AppendCertsFromPEMFile(CertPool& pool, const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return content.error();
  return appendCerts(pool, *content, path, true);
}

Result<boost::asio::ssl::context> NewTLSClientContext(const TLSClientConfig& config) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return MakeError("TLS client: %s", opensslErrorText());
  }
  // Returns before any roots are loaded, so a system without a usable bundle does not stop an
  // unverified connection.
  if (config.insecureSkipVerify) {
    ctx.set_verify_mode(boost::asio::ssl::verify_none);
    return ctx;
  }

  CertPool system;
  // Roots that are given but empty do not fall back to the system's; no chain can then be
  // verified. The system pool is declared outside the branch because the pointer is used until the
  // end.
  const CertPool* pool = config.roots ? &*config.roots : nullptr;
  if (pool == nullptr) {
    auto s = SystemCertPool();
    if (!s) return s.error();
    system = std::move(*s);
    pool = &system;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return MakeError("TLS client: %s", opensslErrorText());
  // The context owns the store from here on, even when filling it fails.
  SSL_CTX_set_cert_store(native, store);
  // The store takes its own reference to each certificate, so the pool may go once this function
  // returns.
  for (const auto& cert : pool->Certs()) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return MakeError("TLS client: add root certificate: %s", opensslErrorText());
    }
  }
  for (const std::string& dir : pool->Directories()) {
    if (X509_STORE_load_path(store, dir.c_str()) != 1) {
      return MakeError("TLS client: certificate directory %s: %s", dir, opensslErrorText());
    }
  }
  // Every certificate of the pool is trusted as it is, as for a CA file holding an
  // intermediate; and wildcards only as whole labels.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(native);
  // A stream takes over these parameters when it is created, so they have to be set before the
  // context is used for one.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

Result<void> PrepareTLSStream(TLSStream& stream, std::string_view host, bool insecureSkipVerify) {
  std::string name(host);
  // Neither the address parser nor the certificate check takes brackets: "[::1]" becomes "::1",
  // and "[]" becomes empty and is refused below.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // A fully qualified name's final dot is no part of the name the certificate holds.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  if (name.empty()) return MakeError("TLS client: no server name");

  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(name, ec);
  const bool isIP = !ec;

  SSL* ssl = stream.native_handle();
  // Sent even without verification, because a server may choose its certificate or site by this
  // name.
  if (!isIP && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return MakeError("TLS client: server name %q: %s", name, opensslErrorText());
  }
  if (insecureSkipVerify) {
    // Set on the stream as well, so the flag holds even when the context verifies. TLSVerifyError
    // reads this same mode.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Only stores the expected name; the comparison happens during the handshake, where a mismatch
  // becomes the verify result.
  const int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) return MakeError("TLS client: server name %q: %s", name, opensslErrorText());
  return {};
}

std::string TLSVerifyError(TLSStream& stream) {
  SSL* ssl = stream.native_handle();
  // Without verification OpenSSL still records the chain's faults, but nothing failed.
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return {};
  // The result is also X509_V_OK before any certificate was checked, so an empty answer does not
  // mean that the handshake succeeded.
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace tarvel::http
