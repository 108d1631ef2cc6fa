// Helpers for the signer tests: running a coroutine to its end, a source body that delivers
// its bytes in set pieces, a hasher that counts its closes, instants from X-Amz-Date text, and
// the signing steps composed as the entry points compose them.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "http/body.h"
#include "signer/hasher.h"
#include "signer/request_signature_streaming.h"
#include "signer/request_signature_v4.h"
#include "signer/utils.h"

namespace tarvel::signer::testing {

// What a keyed HMAC makes of a fixed text, in hex: tells keys apart by what they sign.
inline std::string Probe(const HmacSha256Key& key) { return Hex(asText(key.Sum("probe"))); }

// Bytes from hex digits (test data only: no checks).
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class T>
T Run(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    failed = e;
    if (!e) out = std::move(v);
  });
  ioc.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

// What a source body saw, kept after the body has moved into a reader.
struct SourceLog {
  int reads = 0;
  int endsGiven = 0;
  int closes = 0;
};

// Delivers `data` in reads of at most `piece` bytes; the end comes on a read of its own, or
// beside the last bytes with `endWithLast`. With `failAt`, the read that would pass that many
// bytes fails instead.
class ScriptedBody : public http::Body {
 public:
  ScriptedBody(std::string data, std::shared_ptr<SourceLog> log, std::size_t piece = 1 << 20,
               bool endWithLast = false, std::optional<std::size_t> failAt = std::nullopt)
      : data_(std::move(data)),
        log_(std::move(log)),
        piece_(piece),
        endWithLast_(endWithLast),
        failAt_(failAt) {}

  boost::asio::awaitable<http::ReadResult> Read(std::span<char> dst) override {
    ++log_->reads;
    if (dst.empty()) co_return http::ReadResult{};
    if (failAt_ && pos_ >= *failAt_) {
      co_return http::ReadResult{0, boost::asio::error::connection_reset};
    }
    std::size_t n = std::min({dst.size(), piece_, data_.size() - pos_});
    if (failAt_) n = std::min(n, *failAt_ - pos_);
    std::copy_n(data_.data() + pos_, n, dst.data());
    pos_ += n;
    if (pos_ == data_.size() && (n == 0 || endWithLast_)) {
      ++log_->endsGiven;
      co_return http::ReadResult{n, http::End()};
    }
    co_return http::ReadResult{n, {}};
  }
  boost::asio::awaitable<http::error_code> Close() override {
    ++log_->closes;
    co_return http::error_code{};
  }

 private:
  std::string data_;
  std::shared_ptr<SourceLog> log_;
  std::size_t piece_;
  bool endWithLast_;
  std::optional<std::size_t> failAt_;
  std::size_t pos_ = 0;
};

// SHA-256 that counts how often it was handed back.
class CountingHasher : public Hasher {
 public:
  explicit CountingHasher(std::shared_ptr<int> closes) : closes_(std::move(closes)) {}
  std::size_t BlockSize() const override { return Sha256::kBlockSize; }
  void Close() override { ++*closes_; }
  void Reset() override { s_.Reset(); }
  std::size_t Size() const override { return Sha256::kSize; }
  void Sum(std::string& b) override { b.append(asText(s_.Sum())); }
  void Write(std::string_view p) override { s_.Write(p); }

 private:
  Sha256 s_;
  std::shared_ptr<int> closes_;
};

inline std::unique_ptr<Hasher> NewHasher(std::shared_ptr<int> closes = std::make_shared<int>()) {
  return std::make_unique<CountingHasher>(std::move(closes));
}

// "20130524T000000Z" as an instant.
inline Clock::time_point ParseAmzDate(const std::string& s) {
  using namespace std::chrono;
  const int y = std::stoi(s.substr(0, 4));
  const unsigned mo = std::stoul(s.substr(4, 2)), d = std::stoul(s.substr(6, 2));
  const sys_days day = year{y} / month{mo} / std::chrono::day{d};
  return day + hours{std::stoi(s.substr(9, 2))} + minutes{std::stoi(s.substr(11, 2))} +
         seconds{std::stoi(s.substr(13, 2))};
}

// The canonical request of `req` as it stands, its URL's query taken as canonical.
inline std::string CanonicalRequestOf(const http::Request& req, const HeaderNameSet& excluded,
                                      std::string_view hashedPayload) {
  SignedFields fields;
  CollectSignedFields(fields, req.header, excluded);
  const std::string query = CanonicalQuery(req.url.encoded_query());
  const std::string path = req.url.path();
  std::string out;
  AppendCanonicalRequest(out, {.method = req.method,
                               .path = path,
                               .query = query,
                               .host = SignedHost(req),
                               .fields = &fields,
                               .hashedPayload = hashedPayload});
  return out;
}

inline std::string SignedHeadersOf(const http::Header& h, const HeaderNameSet& excluded) {
  SignedFields fields;
  CollectSignedFields(fields, h, excluded);
  std::string out;
  AppendSignedHeaders(out, fields);
  return out;
}

inline std::string ScopeOf(Clock::time_point t, std::string_view region, std::string_view service) {
  std::string out;
  AppendScope(out, shortDate(t), region, service);
  return out;
}

inline std::string StringToSignOf(Clock::time_point t, std::string_view region,
                                  std::string_view service, std::string_view canonicalRequest) {
  std::string out;
  AppendStringToSign(out, amzDate(t), ScopeOf(t, region, service), canonicalRequest);
  return out;
}

inline std::string SignatureOf(std::string_view secret, Clock::time_point t,
                               std::string_view region, std::string_view service,
                               std::string_view stringToSign) {
  std::string out;
  AppendSignature(out, SigningKey(secret, shortDate(t), region, service), stringToSign);
  return out;
}

// The signature of a chunk (or, with `trailer`, of the trailer lines) whose payload has the
// hex SHA-256 `checksum`, chained to `previous`.
inline std::string ChunkSignatureOf(std::string_view secret, Clock::time_point t,
                                    std::string_view region, std::string_view service,
                                    std::string_view previous, std::string_view checksum,
                                    bool trailer = false) {
  std::string sts;
  (trailer ? AppendTrailerStringToSign : AppendChunkStringToSign)(
      sts, amzDate(t), ScopeOf(t, region, service), previous, checksum);
  return SignatureOf(secret, t, region, service, sts);
}

// Reads the whole body through reads of `dst` bytes; the error that stopped it, if any.
inline std::pair<std::string, http::error_code> ReadBody(http::Body& body,
                                                         std::size_t dst = 16384) {
  return Run(http::ReadAll(body, dst));
}

}  // namespace tarvel::signer::testing
