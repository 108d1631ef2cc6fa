/*
 * Wraps an upload's payload body so that its bytes are hashed as they pass and compared with the
 * declared checksums at the payload's end. Each Read pulls from the wrapped body, feeds the new
 * bytes to the hashes and passes them on, except for the newest byte, which waits for the next
 * Read. Once the source reports its end, verify decides whether that byte is released or the body
 * fails. The failure is an error code that carries the algorithm, which MismatchedAlgorithm
 * recovers.
 */
#include "proxy/verifying_body.h"

#include <cstring>
#include <string>

#include "base/base64.h"
#include "checksum/checksum.h"

namespace tarvel::proxy {
namespace {

using boost::asio::awaitable;
using checksum::Algorithm;

class mismatchCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "checksum"; }
  std::string message(int ev) const override {
    return "the payload does not match its " +
           std::string(checksum::NameOf(static_cast<Algorithm>(ev - 1)));
  }
};

const mismatchCategory& category() {
  static const mismatchCategory c;
  return c;
}

class verifyingBody final : public http::Body {
 public:
  verifyingBody(std::unique_ptr<http::Body> payload, Declarations declared,
                std::shared_ptr<const http::Header> trailer)
      : payload_(std::move(payload)), declared_(std::move(declared)), trailer_(std::move(trailer)) {
    // With neither checksum declared, no hash is created and verify accepts whatever arrives.
    if (declared_.checksum) checksum_.emplace(declared_.checksum->algorithm);
    if (declared_.md5) md5_.emplace(Algorithm::kMD5);
  }

  awaitable<http::ReadResult> Read(std::span<char> dst) override {
    if (dst.empty() || failed_) co_return http::ReadResult{0, failed_};
    if (ended_) {  // verified; a byte may be left over
      if (!held_) co_return http::ReadResult{0, http::End()};
      dst[0] = *held_;
      held_.reset();
      co_return http::ReadResult{1, http::End()};
    }
    // The held byte goes first; a one-byte read still looks one byte ahead.
    char spare = 0;
    // Room for the held byte is left at the front, so new bytes land directly in their final
    // place.
    const std::size_t at = held_ ? 1 : 0;
    std::span<char> into = dst.size() > at ? dst.subspan(at) : std::span<char>(&spare, 1);
    auto r = co_await payload_->Read(into);
    if (r.ec && !http::IsEnd(r.ec)) co_return r;
    update(std::string_view(into.data(), r.n));

    if (http::IsEnd(r.ec)) {
      // Runs before any byte of this read is handed over, so on a mismatch the held byte never
      // leaves.
      if (auto bad = verify()) {
        failed_ = ChecksumMismatch(*bad);
        co_return http::ReadResult{0, failed_};
      }
      if (into.data() == &spare) {
        // One byte of room: the held byte now, the spare at the next read.
        ended_ = true;
        if (r.n == 0) {
          dst[0] = *held_;
          held_.reset();
          co_return http::ReadResult{1, r.ec};
        }
        // The end is not reported yet, because the spare byte still has to go out.
        dst[0] = std::exchange(*held_, spare);
        co_return http::ReadResult{1, {}};
      }
      if (held_) dst[0] = *held_;
      held_.reset();
      ended_ = true;
      co_return http::ReadResult{at + r.n, r.ec};
    }
    // Nothing arrived, so the held byte stays put; with none held, the index below would wrap
    // around.
    if (r.n == 0) co_return http::ReadResult{0, {}};
    if (into.data() == &spare) {
      dst[0] = std::exchange(*held_, spare);
      co_return http::ReadResult{1, {}};
    }
    if (held_) dst[0] = *held_;
    // With 'a' held and room for 4, reading "bcd" fills dst with "abcd", keeps 'd' and returns 3.
    held_ = dst[at + r.n - 1];
    co_return http::ReadResult{at + r.n - 1, {}};
  }

  awaitable<http::error_code> Close() override { co_return co_await payload_->Close(); }

 private:
  void update(std::string_view bytes) {
    if (checksum_) checksum_->Update(bytes);
    if (md5_) md5_->Update(bytes);
  }

  // The algorithm that does not match, if one does not.
  std::optional<Algorithm> verify() const {
    // MD5 is compared first, so it is the one named when both differ.
    if (md5_ && md5_->Digest() != *declared_.md5) return Algorithm::kMD5;
    if (!checksum_) return std::nullopt;
    const DeclaredChecksum& d = *declared_.checksum;
    std::string want = d.digest;
    if (d.inTrailer) {
      // A missing or malformed value matches nothing.
      const auto value = trailer_ ? trailer_->Get(checksum::FieldOf(d.algorithm)) : "";
      auto decoded = DecodeBase64(value);
      want = decoded ? std::move(*decoded) : std::string();
    }
    if (checksum_->Digest() != want) return d.algorithm;
    return std::nullopt;
  }

  std::unique_ptr<http::Body> payload_;
  Declarations declared_;
  std::shared_ptr<const http::Header> trailer_;
  std::optional<checksum::Checksum> checksum_;
  std::optional<checksum::Checksum> md5_;
  std::optional<char> held_;
  bool ended_ = false;
  http::error_code failed_;
};

}  // namespace

// Shifted by one because an error code of value 0 counts as success; algorithm 0 becomes 1.
http::error_code ChecksumMismatch(Algorithm a) { return {static_cast<int>(a) + 1, category()}; }

std::optional<Algorithm> MismatchedAlgorithm(const http::error_code& ec) {
  // Codes of other categories, such as source errors, carry no algorithm.
  if (ec.category() != category()) return std::nullopt;
  return static_cast<Algorithm>(ec.value() - 1);
}

std::unique_ptr<http::Body> VerifyingBody(std::unique_ptr<http::Body> payload,
                                          Declarations declared,
                                          std::shared_ptr<const http::Header> trailer) {
  return std::make_unique<verifyingBody>(std::move(payload), std::move(declared),
                                         std::move(trailer));
}

}  // namespace tarvel::proxy
