// SHA-256, HMAC-SHA-256, hex and the time forms that every signature uses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tarvel::signer {

using Clock = std::chrono::system_clock;
using Digest = std::array<unsigned char, 32>;

// A SHA-256 state that can be reset and reused without allocating.
class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kBlockSize = 64;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset();
  void Write(std::string_view p);
  // The digest of everything written since the last Reset; the state is kept.
  Digest Sum() const;

 private:
  struct Ctx;
  Ctx* ctx_;
};

Digest Sha256Of(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);

// HMAC-SHA-256 under one key whose two padded key blocks are hashed once: a signing key signs
// every request of a day and every chunk of an upload, and those blocks were a third of the
// hashing of a request's signature. The states stand for the key: wiped when they go.
class HmacSha256Key {
 public:
  HmacSha256Key();  // the empty key
  explicit HmacSha256Key(std::string_view key);
  HmacSha256Key(const HmacSha256Key& other);
  HmacSha256Key& operator=(const HmacSha256Key& other);
  ~HmacSha256Key();

  Digest Sum(std::string_view data) const;

 private:
  static constexpr std::size_t kStateSize = 112;  // OpenSSL's SHA256_CTX
  alignas(8) unsigned char inner_[kStateSize];
  alignas(8) unsigned char outer_[kStateSize];
};

inline std::string_view asText(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Lower-case hex, two digits a byte.
using tarvel::AppendHex;
inline std::string hexEncode(std::string_view bytes) { return Hex(bytes); }
inline std::string hexEncode(const Digest& d) { return Hex(asText(d)); }

// The SHA-256 of empty input, in hex.
inline constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "20130524T000000Z" (X-Amz-Date) and "20130524" (scope), in UTC.
std::string amzDate(Clock::time_point t);
void appendAmzDate(std::string& out, Clock::time_point t);
std::string shortDate(Clock::time_point t);

}  // namespace tarvel::signer
