// A running checksum of a body, fed as it streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "checksum/algorithm.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tarvel::checksum {

class Checksum {
 public:
  explicit Checksum(Algorithm a);
  ~Checksum();
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;

  Algorithm algorithm() const { return algorithm_; }
  void Update(std::string_view data);
  // The digest of everything so far, big-endian; more may still be added.
  std::string Digest() const;
  // As clients write it: base64 of the digest.
  std::string Base64() const;

 private:
  Algorithm algorithm_;
  std::uint64_t crc_ = 0;        // the CRCs
  evp_md_ctx_st* md_ = nullptr;  // the digests
};

}  // namespace tarvel::checksum
