// TLS settings for connections to the upstream store: which roots to trust, or none at all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct x509_st;  // OpenSSL's X509

namespace tarvel::http {

// Trusted root certificates. A value: copies are independent (the certificates themselves are
// shared, read-only).
class CertPool {
 public:
  std::size_t Size() const { return certs_.size(); }

  void AddCert(std::shared_ptr<x509_st> cert) { certs_.push_back(std::move(cert)); }
  const std::vector<std::shared_ptr<x509_st>>& Certs() const { return certs_; }

  // Hashed certificate directories searched during verification (OpenSSL's c_rehash layout).
  void AddDirectory(std::string dir) { dirs_.push_back(std::move(dir)); }
  const std::vector<std::string>& Directories() const { return dirs_; }

 private:
  std::vector<std::shared_ptr<x509_st>> certs_;
  std::vector<std::string> dirs_;
};

// The system's roots, where OpenSSL looks by default (SSL_CERT_FILE and SSL_CERT_DIR override
// that). An error when neither the file nor a directory can be used.
Result<CertPool> SystemCertPool();

// Adds every CERTIFICATE block of a PEM file to the pool; blocks of other types are skipped.
// Stops at the first certificate that does not parse: "failed to parse certificate #N from
// PATH: reason", N counting every block from 0. Text that holds no further block ends the file.
Result<void> AppendCertsFromPEMFile(CertPool& pool, const std::string& path);

struct TLSClientConfig {
  bool insecureSkipVerify = false;
  std::optional<CertPool> roots;  // none: the system's roots
};

}  // namespace tarvel::http
