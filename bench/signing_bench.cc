// Micro-benchmarks of Signature Version 4 signing: header signing, signed aws-chunked framing,
// and raw SHA-256 as the baseline that framing is compared with. Global operator new and
// OpenSSL's allocator are replaced by counting versions so that allocations per chunk can be
// reported beside the speed.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "http/body.h"
#include "http/message.h"
#include "proxy/sha256_hasher.h"
#include "signer/chunk_framer.h"
#include "signer/request_signature_streaming.h"
#include "signer/request_signature_v4.h"
#include "signer/utils.h"

// ---- allocation counting -------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> gNewCount{0};
std::atomic<std::uint64_t> gCryptoCount{0};

void* countedAlloc(std::size_t n) {
  gNewCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t n, std::align_val_t al) {
  gNewCount.fetch_add(1, std::memory_order_relaxed);
  const auto a = std::max(static_cast<std::size_t>(al), sizeof(void*));
  void* p = nullptr;
  if (posix_memalign(&p, a, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}

// OpenSSL allocates with malloc, not operator new, so it gets a counter of its own.
void* cryptoMalloc(std::size_t n, const char*, int) {
  gCryptoCount.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  gCryptoCount.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }

}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return countedAlignedAlloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAlignedAlloc(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return countedAlignedAlloc(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return countedAlignedAlloc(n, a);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace http = tarvel::http;
namespace signer = tarvel::signer;

// 2024-05-24T12:00:00Z: a fixed time keeps every run's work identical.
const signer::Clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 24} + std::chrono::hours{12};

constexpr std::size_t kBlock = 64 * 1024;

const std::array<char, kBlock>& patternBlock() {
  static const auto block = [] {
    std::array<char, kBlock> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  return block;
}

// ---- header signing ------------------------------------------------------------------------

http::Request typicalGet() {
  http::Request req;
  req.method = "GET";
  req.url = boost::urls::parse_uri(
                "https://s3.example.com/photos-bucket/2024/05/holiday%20beach.jpg"
                "?versionId=3HL4kqtJlcpXroDTDmJ.rmSpXd3dIbrHY&partNumber=2"
                "&response-content-type=image%2Fjpeg")
                .value();
  req.host = "s3.example.com";
  req.header.Add("Accept", "*/*");
  req.header.Add("Accept-Encoding", "identity");
  req.header.Add("User-Agent", "bench-client/1.0 (linux; amd64)");
  req.header.Add("Range", "bytes=0-1048575");
  req.header.Add("If-None-Match", "\"9b2cf535f27731c974343645a3985328\"");
  req.header.Add("X-Amz-Content-Sha256", signer::kEmptySHA256);
  req.header.Add("X-Amz-Expected-Bucket-Owner", "111122223333");
  req.contentLength = 0;
  return req;
}

// A fresh copy of the request each time (a gateway signs a new request every time); the copy
// is part of the measured cost.
http::Request copyOf(const http::Request& p) {
  http::Request r;
  r.method = p.method;
  r.url = p.url;
  r.host = p.host;
  r.header = p.header;
  r.contentLength = p.contentLength;
  return r;
}

void BM_SignV4Header(benchmark::State& state) {
  const http::Request proto = typicalGet();
  const std::uint64_t news0 = gNewCount.load(), crypto0 = gCryptoCount.load();
  const auto start = std::chrono::steady_clock::now();
  const signer::SigningConfig cfg{.accessKeyID = "AKIAIOSFODNN7EXAMPLE",
                                  .secretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                  .sessionToken = "FwoGZXIvYXdzEBYaDPFakeSessionToken",
                                  .region = "us-east-1",
                                  .time = kTime};
  for (auto _ : state) {
    http::Request req = copyOf(proto);
    signer::SignV4(req, cfg);
    benchmark::DoNotOptimize(req.header.Get("Authorization").data());
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  const auto iters = static_cast<double>(state.iterations());
  state.counters["ns_per_sig"] = ns / iters;
  state.counters["allocs_per_sig"] = static_cast<double>(gNewCount.load() - news0) / iters;
  state.counters["crypto_allocs_per_sig"] = static_cast<double>(gCryptoCount.load() - crypto0) / iters;
}
BENCHMARK(BM_SignV4Header);

// ---- HMAC-SHA-256: the plain SHA-256 state against EVP ---------------------------------------

// The crypto of one header signature with its key cached: the SHA-256 of the canonical request
// and the HMAC of the string to sign, at the sizes a typical GET gives. utils.cc keeps the plain
// state for as long as EVP measures slower here.
const std::string kCanonicalRequest(380, 'c');
const std::string kStringToSign(134, 's');
const signer::Digest kSigningKey = [] {
  signer::Digest k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}();

template <class Sign>
void runSignatureCrypto(benchmark::State& state, Sign sign) {
  const std::uint64_t crypto0 = gCryptoCount.load();
  for (auto _ : state) benchmark::DoNotOptimize(sign());
  state.counters["crypto_allocs_per_sig"] =
      static_cast<double>(gCryptoCount.load() - crypto0) / static_cast<double>(state.iterations());
}

// The signer's own (utils.cc).
void BM_SignatureCryptoPlain(benchmark::State& state) {
  runSignatureCrypto(state, [] {
    const signer::Digest h = signer::Sha256Of(kCanonicalRequest);
    return h[0] ^ signer::HmacSha256(signer::asText(kSigningKey), kStringToSign)[0];
  });
}
BENCHMARK(BM_SignatureCryptoPlain);

// EVP with one reused digest context; HMAC spelled out over it.
struct EvpDigest {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EvpDigest() = default;
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;
  ~EvpDigest() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  signer::Digest sum(std::initializer_list<std::string_view> parts) {
    signer::Digest d{};
    unsigned int n = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    EVP_DigestFinal_ex(ctx, d.data(), &n);
    return d;
  }
};

// The inner and outer pads of a 32-byte key.
std::pair<std::array<char, 64>, std::array<char, 64>> padsOf(const signer::Digest& key) {
  std::array<char, 64> ipad{}, opad{};
  for (std::size_t i = 0; i < 64; ++i) {
    const unsigned char k = i < key.size() ? key[i] : 0;
    ipad[i] = static_cast<char>(k ^ 0x36);
    opad[i] = static_cast<char>(k ^ 0x5c);
  }
  return {ipad, opad};
}

void BM_SignatureCryptoEvpDigest(benchmark::State& state) {
  EvpDigest e;
  runSignatureCrypto(state, [&e] {
    const signer::Digest h = e.sum({kCanonicalRequest});
    const auto [ipad, opad] = padsOf(kSigningKey);
    const signer::Digest inner = e.sum({std::string_view(ipad.data(), 64), kStringToSign});
    return h[0] ^ e.sum({std::string_view(opad.data(), 64), signer::asText(inner)})[0];
  });
}
BENCHMARK(BM_SignatureCryptoEvpDigest);

// EVP with the key's inner and outer states made once (a cached key could keep them), copied
// into the reused context with EVP_MD_CTX_copy_ex for every HMAC.
void BM_SignatureCryptoEvpPrekeyed(benchmark::State& state) {
  EvpDigest e;
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  const auto [ipad, opad] = padsOf(kSigningKey);
  EVP_DigestInit_ex2(inner, e.md, nullptr);
  EVP_DigestUpdate(inner, ipad.data(), ipad.size());
  EVP_DigestInit_ex2(outer, e.md, nullptr);
  EVP_DigestUpdate(outer, opad.data(), opad.size());
  runSignatureCrypto(state, [&] {
    const signer::Digest h = e.sum({kCanonicalRequest});
    signer::Digest in{}, out{};
    unsigned int n = 0;
    EVP_MD_CTX_copy_ex(e.ctx, inner);
    EVP_DigestUpdate(e.ctx, kStringToSign.data(), kStringToSign.size());
    EVP_DigestFinal_ex(e.ctx, in.data(), &n);
    EVP_MD_CTX_copy_ex(e.ctx, outer);
    EVP_DigestUpdate(e.ctx, in.data(), in.size());
    EVP_DigestFinal_ex(e.ctx, out.data(), &n);
    return h[0] ^ out[0];
  });
  EVP_MD_CTX_free(inner);
  EVP_MD_CTX_free(outer);
}
BENCHMARK(BM_SignatureCryptoEvpPrekeyed);

// EVP_MAC with one reused context, keyed for every HMAC.
void BM_SignatureCryptoEvpMac(benchmark::State& state) {
  EvpDigest e;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(ctx, params);
  runSignatureCrypto(state, [&] {
    const signer::Digest h = e.sum({kCanonicalRequest});
    signer::Digest out{};
    std::size_t n = 0;
    EVP_MAC_init(ctx, kSigningKey.data(), kSigningKey.size(), nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kStringToSign.data()),
                   kStringToSign.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    return h[0] ^ out[0];
  });
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_SignatureCryptoEvpMac);

// ---- raw SHA-256 ---------------------------------------------------------------------------

// One digest per 64 KiB block (init, update, final), as framing does per chunk.
void BM_RawSHA256(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const auto& block = patternBlock();
  unsigned char out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, block.data(), block.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_RawSHA256);

// ---- streaming framing ---------------------------------------------------------------------

struct SourceStats {
  std::int64_t bytes = 0;
};

// A fast source: the same 64 KiB block over and over, up to `total` bytes, the end beside the
// last bytes. Its copy stands for the socket read a real upload does into the chunk buffer.
class RepeatBody final : public http::Body {
 public:
  RepeatBody(std::int64_t total, SourceStats* stats) : total_(total), stats_(stats) {}

  asio::awaitable<http::ReadResult> Read(std::span<char> dst) override {
    if (dst.empty()) co_return http::ReadResult{};
    const auto& block = patternBlock();
    const std::size_t off = static_cast<std::size_t>(stats_->bytes) % kBlock;
    const std::size_t n = std::min({dst.size(), kBlock - off,
                                    static_cast<std::size_t>(total_ - stats_->bytes)});
    std::memcpy(dst.data(), block.data() + off, n);
    stats_->bytes += static_cast<std::int64_t>(n);
    co_return http::ReadResult{n, stats_->bytes == total_ ? http::End() : http::error_code{}};
  }
  asio::awaitable<http::error_code> Close() override { co_return http::error_code{}; }

 private:
  std::int64_t total_;
  SourceStats* stats_;
};

http::Request newUpload(std::int64_t len, SourceStats* stats) {
  http::Request req;
  req.method = "PUT";
  req.url = boost::urls::parse_uri("https://s3.example.com/backups/2024/05/archive.tar").value();
  req.host = "s3.example.com";
  req.header.Add("Content-Type", "application/x-tar");
  req.header.Add("User-Agent", "bench-client/1.0 (linux; amd64)");
  req.header.Add("Content-Length", std::to_string(len));
  req.contentLength = len;
  req.body = std::make_unique<RepeatBody>(len, stats);
  return req;
}

// Allocation counts at one point of an upload.
struct Mark {
  std::uint64_t news = 0, crypto = 0;
  std::int64_t sourceBytes = 0;
  static Mark now(const SourceStats& s) {
    return {gNewCount.load(std::memory_order_relaxed),
            gCryptoCount.load(std::memory_order_relaxed), s.bytes};
  }
};

struct Drain {
  std::int64_t outBytes = 0;
  http::error_code ec;
  // The steady-state window: after the first chunks, before the last ones.
  bool started = false;
  Mark from, to;
};

asio::awaitable<void> drain(http::Body& body, std::span<char> dst, const SourceStats& src,
                            std::int64_t payload, Drain& d) {
  constexpr std::int64_t kWarm = 4 * static_cast<std::int64_t>(kBlock);
  for (;;) {
    const http::ReadResult r = co_await body.Read(dst);
    d.outBytes += static_cast<std::int64_t>(r.n);
    benchmark::DoNotOptimize(dst.data());
    if (!d.started && src.bytes >= kWarm) {
      d.started = true;
      d.from = Mark::now(src);
    }
    if (d.started && src.bytes <= payload - kWarm) d.to = Mark::now(src);
    if (r.ec) {
      if (!http::IsEnd(r.ec)) d.ec = r.ec;
      break;
    }
  }
  co_await body.Close();
}

// One whole upload per iteration: StreamingSignV4 (seed signature), every chunk read through a
// 64 KiB destination, Close; all on one single-threaded io_context.
void runFraming(benchmark::State& state) {
  const std::int64_t payload = state.range(0);
  asio::io_context ioc(1);
  std::vector<char> dst(kBlock);
  std::uint64_t windowNews = 0, windowCrypto = 0;
  std::int64_t windowChunks = 0;
  const std::uint64_t news0 = gNewCount.load(), crypto0 = gCryptoCount.load();
  for (auto _ : state) {
    SourceStats src;
    http::Request req = newUpload(payload, &src);
    signer::StreamingSignV4(req,
                            {.accessKeyID = "AKIAIOSFODNN7EXAMPLE",
                             .secretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             .region = "us-east-1",
                             .time = kTime},
                            payload, tarvel::proxy::newSHA256Hasher());
    Drain d;
    std::exception_ptr failed;
    asio::co_spawn(ioc, drain(*req.body, dst, src, payload, d),
                   [&](std::exception_ptr e) { failed = e; });
    ioc.run();
    ioc.restart();
    if (failed || d.ec || d.outBytes != req.contentLength) {
      state.SkipWithError("framing failed or framed length differs from the declared one");
      return;
    }
    if (d.started && d.to.sourceBytes > d.from.sourceBytes) {
      windowNews += d.to.news - d.from.news;
      windowCrypto += d.to.crypto - d.from.crypto;
      windowChunks += (d.to.sourceBytes - d.from.sourceBytes) / static_cast<std::int64_t>(kBlock);
    }
  }
  const auto iters = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * payload);
  state.SetItemsProcessed(state.iterations());  // uploads
  state.counters["allocs_per_upload"] = static_cast<double>(gNewCount.load() - news0) / iters;
  state.counters["crypto_allocs_per_upload"] =
      static_cast<double>(gCryptoCount.load() - crypto0) / iters;
  if (windowChunks > 0) {
    state.counters["allocs_per_chunk"] =
        static_cast<double>(windowNews) / static_cast<double>(windowChunks);
    state.counters["crypto_allocs_per_chunk"] =
        static_cast<double>(windowCrypto) / static_cast<double>(windowChunks);
  }
}

void BM_StreamingFraming(benchmark::State& state) { runFraming(state); }
BENCHMARK(BM_StreamingFraming)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_StreamingFramingSmall(benchmark::State& state) { runFraming(state); }
BENCHMARK(BM_StreamingFramingSmall)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before OpenSSL's first allocation.
  if (CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 0) {
    std::fprintf(stderr, "warning: OpenSSL allocations are not counted\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
