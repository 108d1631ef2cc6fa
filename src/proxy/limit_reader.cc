/*
 * Hands out at most N bytes of R and empties what lies behind them. Read lowers N by the bytes it
 * got; when N reaches 0 it runs drain, whose result in strict mode becomes the error of that same
 * Read. The drained flag is shared by Read and Close, so the source is drained at most once.
 */
#include "proxy/limit_reader.h"

#include <algorithm>
#include <string>

namespace tarvel::proxy {
namespace {

class BodyCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarvel.proxy.body"; }
  std::string message(int) const override {
    return "payload longer than X-Amz-Decoded-Content-Length";
  }
};

}  // namespace

const http::error_code& PayloadTooLong() {
  static const BodyCategory category;
  static const http::error_code ec(1, category);
  return ec;
}

boost::asio::awaitable<http::error_code> limitReaderWithDrain::drain() {
  drained = true;
  char sink[4096];
  for (;;) {
    auto r = co_await R->Read(std::span<char>(sink, sizeof sink));
    if (strict_ && r.n > 0) co_return PayloadTooLong();  // one byte is enough to refuse it
    if (r.ec || r.n == 0) {
      if (strict_ && r.ec && !http::IsEnd(r.ec)) co_return r.ec;
      co_return http::error_code{};
    }
  }
}

boost::asio::awaitable<http::ReadResult> limitReaderWithDrain::Read(std::span<char> dst) {
  if (N <= 0) {
    // Reached undrained when N started at 0: a strict reader must still look for bytes behind an
    // empty payload.
    if (!drained && strict_) {
      if (auto ec = co_await drain()) co_return http::ReadResult{0, ec};
    }
    co_return http::ReadResult{0, http::End()};
  }
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(dst.size()), N));
  auto r = co_await R->Read(dst.first(want));
  N -= static_cast<std::int64_t>(r.n);
  if (N == 0 && !drained) {
    // The source ended or failed together with the last byte, so nothing is left to drain.
    if (r.ec) {
      drained = true;
    } else if (auto ec = co_await drain()) {
      r.ec = ec;
    }
  }
  co_return r;
}

boost::asio::awaitable<http::error_code> limitReaderWithDrain::Close() {
  if (!drained) co_await drain();
  co_return co_await R->Close();
}

}  // namespace tarvel::proxy
