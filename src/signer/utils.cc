#include "signer/utils.h"

#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

namespace tarvel::signer {
namespace {

const EVP_MD* sha256Algorithm() {
  // Fetched once: looking the algorithm up for every hash costs more than a small hash.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One reusable context per thread for the one-shot hashes.
EVP_MD_CTX* threadContext() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

void digestInto(EVP_MD_CTX* ctx, std::initializer_list<std::string_view> parts,
                unsigned char* out) {
  EVP_DigestInit_ex2(ctx, sha256Algorithm(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* state = EVP_MD_CTX_new();
  EVP_MD_CTX* scratch = EVP_MD_CTX_new();  // Sum finalises a copy, so the state goes on
  ~Ctx() {
    EVP_MD_CTX_free(state);
    EVP_MD_CTX_free(scratch);
  }
};

Sha256::Sha256() : ctx_(new Ctx) { EVP_DigestInit_ex2(ctx_->state, sha256Algorithm(), nullptr); }

Sha256::~Sha256() { delete ctx_; }

void Sha256::Reset() { EVP_DigestInit_ex2(ctx_->state, nullptr, nullptr); }

void Sha256::Write(std::string_view p) { EVP_DigestUpdate(ctx_->state, p.data(), p.size()); }

Digest Sha256::Sum() const {
  Digest d{};
  EVP_MD_CTX_copy_ex(ctx_->scratch, ctx_->state);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->scratch, d.data(), &n);
  return d;
}

Digest sum256(std::string_view data) {
  Digest d{};
  digestInto(threadContext(), {data}, d.data());
  return d;
}

Digest sumHMAC(std::string_view key, std::string_view data) {
  // HMAC over the thread's SHA-256 context: H(K^opad || H(K^ipad || data)).
  EVP_MD_CTX* ctx = threadContext();
  unsigned char k[Sha256::kBlockSize] = {};
  if (key.size() > Sha256::kBlockSize) {
    digestInto(ctx, {key}, k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  char pad[Sha256::kBlockSize];
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<char>(k[i] ^ 0x36);
  Digest inner{};
  digestInto(ctx, {std::string_view(pad, sizeof pad), data}, inner.data());
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<char>(k[i] ^ 0x5c);
  Digest out{};
  digestInto(ctx, {std::string_view(pad, sizeof pad), asText(inner)}, out.data());
  return out;
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 0x0F];
  }
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  appendHex(out, bytes);
  return out;
}

std::string amzDate(Clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string shortDate(Clock::time_point t) { return amzDate(t).substr(0, 8); }

}  // namespace tarvel::signer
