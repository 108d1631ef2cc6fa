/*
 * Computes a checksum over data that arrives in pieces. The constructor decides between two kinds
 * of state: SHA1, SHA256 and MD5 get an OpenSSL context in md_, while the CRCs leave it null and
 * run in crc_. Update feeds whichever is in use, and Digest reads it out without ending the run.
 */
#include "checksum/checksum.h"

#include <crcutil/generic_crc.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <new>

#include "base/base64.h"

namespace tarvel::checksum {
namespace {

// CRC-64/NVME: reflected polynomial 0x9A6C9329AC4BC9B5, initial value and final XOR all ones
// (crcutil's "canonical" form). ISA-L 2.30 has no routine for this polynomial.
using Crc64 = crcutil::GenericCrc<std::uint64_t, std::uint64_t, std::uint64_t, 4>;

const Crc64& crc64nvme() {
  static const Crc64 table(0x9A6C9329AC4BC9B5ULL, 64, true);
  return table;
}

// ISA-L's CRC32C takes an int length and leaves the inversions to the caller.
std::uint32_t crc32c(std::uint32_t crc, std::string_view data) {
  // crc is the finished value so far, and inverting it restores the raw register: the initial 0
  // becomes 0xFFFFFFFF, and a later call undoes the inversion of the previous return.
  std::uint32_t raw = ~crc;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), INT_MAX);
    raw = crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                      static_cast<int>(n), raw);
    data.remove_prefix(n);
  }
  return ~raw;
}

const EVP_MD* digestOf(Algorithm a) {
  switch (a) {
    case Algorithm::kSHA1:
      return EVP_sha1();
    case Algorithm::kSHA256:
      return EVP_sha256();
    case Algorithm::kMD5:
      return EVP_md5();
    default:
      return nullptr;
  }
}

// Writes the low size bytes of v, lowest byte last: 0x01020304 with size 4 gives the bytes 01 02
// 03 04.
std::string bigEndian(std::uint64_t v, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

}  // namespace

Checksum::Checksum(Algorithm a) : algorithm_(a) {
  if (const EVP_MD* md = digestOf(a)) {
    md_ = EVP_MD_CTX_new();
    if (md_ == nullptr || EVP_DigestInit_ex(md_, md, nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is released here;
      // freeing null does nothing.
      EVP_MD_CTX_free(md_);
      throw std::bad_alloc();
    }
  }
}

Checksum::~Checksum() { EVP_MD_CTX_free(md_); }

void Checksum::Update(std::string_view data) {
  switch (algorithm_) {
    case Algorithm::kCRC32:
      crc_ = crc32_gzip_refl(static_cast<std::uint32_t>(crc_),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size());
      break;
    case Algorithm::kCRC32C:
      crc_ = crc32c(static_cast<std::uint32_t>(crc_), data);
      break;
    case Algorithm::kCRC64NVME:
      // Takes and returns the finished CRC, as the other two do, so crc_ can start at 0 and carry
      // over between calls.
      crc_ = crc64nvme().CrcDefault(data.data(), data.size(), crc_);
      break;
    default:
      EVP_DigestUpdate(md_, data.data(), data.size());
      break;
  }
}

std::string Checksum::Digest() const {
  if (md_ == nullptr) return bigEndian(crc_, DigestSize(algorithm_));
  // Finishing consumes the state: finish a copy, so more can be added.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, md_) == 1 &&
                  EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) throw std::bad_alloc();
  // The buffer had room for the largest digest; n is the real length, 20 for SHA1.
  out.resize(n);
  return out;
}

std::string Checksum::Base64() const { return EncodeBase64(Digest()); }

}  // namespace tarvel::checksum
