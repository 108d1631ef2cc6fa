#include "signer/utils.h"

#include <cstdio>
#include <cstring>

#include "base/file.h"

// The plain SHA-256 state: this OpenSSL's EVP interface allocates afresh on every init and
// copy, which streaming would pay for every chunk; the plain state is a value. Measured with
// bench/signing_bench.cc (BM_SignatureCrypto*, OpenSSL 3.0, CPU time per header signature's
// SHA-256 and HMAC, one run): plain 598 ns; EVP with a reused context 819 ns, pre-keyed
// inner/outer states copied with EVP_MD_CTX_copy_ex 647 ns, EVP_MAC 960 ns, each with 3 to 6
// OpenSSL allocations a signature where the plain state has none.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace tarvel::signer {
namespace {

void digestInto(std::initializer_list<std::string_view> parts, unsigned char* out) {
  SHA256_CTX c;
  SHA256_Init(&c);
  for (std::string_view p : parts) SHA256_Update(&c, p.data(), p.size());
  SHA256_Final(out, &c);
}

}  // namespace

struct Sha256::Ctx {
  SHA256_CTX state;
};

Sha256::Sha256() : ctx_(new Ctx) { SHA256_Init(&ctx_->state); }

Sha256::~Sha256() { delete ctx_; }

void Sha256::Reset() { SHA256_Init(&ctx_->state); }

void Sha256::Write(std::string_view p) { SHA256_Update(&ctx_->state, p.data(), p.size()); }

Digest Sha256::Sum() const {
  Digest d{};
  SHA256_CTX copy = ctx_->state;  // finalise a copy, so the state goes on
  SHA256_Final(d.data(), &copy);
  return d;
}

Digest Sha256Of(std::string_view data) {
  Digest d{};
  digestInto({data}, d.data());
  return d;
}

static_assert(sizeof(SHA256_CTX) == 112 && alignof(SHA256_CTX) <= 8);

HmacSha256Key::HmacSha256Key() : HmacSha256Key(std::string_view()) {}

HmacSha256Key::HmacSha256Key(std::string_view key) {
  // H(K^opad || H(K^ipad || data)), with both padded blocks taken in here.
  unsigned char k[Sha256::kBlockSize] = {};
  if (key.size() > Sha256::kBlockSize) {
    digestInto({key}, k);
  } else if (!key.empty()) {  // an empty view's data may be null, which memcpy must not get
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[Sha256::kBlockSize];
  const auto absorb = [&](unsigned char* state, unsigned char x) {
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ x;
    auto* c = reinterpret_cast<SHA256_CTX*>(state);
    SHA256_Init(c);
    SHA256_Update(c, pad, sizeof pad);
  };
  absorb(inner_, 0x36);
  absorb(outer_, 0x5c);
  Wipe(k, sizeof k);
  Wipe(pad, sizeof pad);
}

HmacSha256Key::HmacSha256Key(const HmacSha256Key& other) {
  std::memcpy(inner_, other.inner_, kStateSize);
  std::memcpy(outer_, other.outer_, kStateSize);
}

HmacSha256Key& HmacSha256Key::operator=(const HmacSha256Key& other) {
  std::memcpy(inner_, other.inner_, kStateSize);
  std::memcpy(outer_, other.outer_, kStateSize);
  return *this;
}

HmacSha256Key::~HmacSha256Key() {
  Wipe(inner_, kStateSize);
  Wipe(outer_, kStateSize);
}

Digest HmacSha256Key::Sum(std::string_view data) const {
  SHA256_CTX c;
  std::memcpy(&c, inner_, kStateSize);
  SHA256_Update(&c, data.data(), data.size());
  Digest inner{};
  SHA256_Final(inner.data(), &c);
  std::memcpy(&c, outer_, kStateSize);
  SHA256_Update(&c, inner.data(), inner.size());
  Digest out{};
  SHA256_Final(out.data(), &c);
  Wipe(&c, sizeof c);
  return out;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256Key(key).Sum(data);
}

void appendAmzDate(std::string& out, Clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  // Formatted by hand: every signature needs it, and printf costs more than the rest of it.
  char buf[16];
  const auto put = [&buf](std::size_t at, unsigned v, std::size_t digits) {
    for (std::size_t i = digits; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    std::snprintf(buf, sizeof buf, "%04d", year);  // never in practice; kept exact
    out.append(buf);
    char rest[16];
    std::snprintf(rest, sizeof rest, "%02u%02uT%02d%02d%02dZ", static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    out.append(rest);
    return;
  }
  put(0, static_cast<unsigned>(year), 4);
  put(4, static_cast<unsigned>(ymd.month()), 2);
  put(6, static_cast<unsigned>(ymd.day()), 2);
  buf[8] = 'T';
  put(9, static_cast<unsigned>(hms.hours().count()), 2);
  put(11, static_cast<unsigned>(hms.minutes().count()), 2);
  put(13, static_cast<unsigned>(hms.seconds().count()), 2);
  buf[15] = 'Z';
  out.append(buf, sizeof buf);
}

std::string amzDate(Clock::time_point t) {
  std::string out;
  appendAmzDate(out, t);
  return out;
}

std::string shortDate(Clock::time_point t) { return amzDate(t).substr(0, 8); }

}  // namespace tarvel::signer
