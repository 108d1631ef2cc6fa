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

boost::asio::awaitable<bool> limitReaderWithDrain::drain() {
  drained = true;
  bool found = false;
  char sink[4096];
  for (;;) {
    auto r = co_await R->Read(std::span<char>(sink, sizeof sink));
    found = found || r.n > 0;
    if (r.ec || r.n == 0) break;  // an error while draining is ignored
    if (strict_) break;           // one byte is enough to refuse the payload
  }
  co_return found;
}

boost::asio::awaitable<http::ReadResult> limitReaderWithDrain::Read(std::span<char> dst) {
  if (N <= 0) {
    if (strict_ && !drained && co_await drain()) co_return http::ReadResult{0, PayloadTooLong()};
    co_return http::ReadResult{0, http::End()};
  }
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(dst.size()), N));
  auto r = co_await R->Read(dst.first(want));
  N -= static_cast<std::int64_t>(r.n);
  if (N == 0 && !drained) {
    const bool longer = !r.ec ? co_await drain() : (drained = true, false);
    if (strict_ && longer) r.ec = PayloadTooLong();
  }
  co_return r;
}

boost::asio::awaitable<http::error_code> limitReaderWithDrain::Close() {
  if (!drained) co_await drain();
  co_return co_await R->Close();
}

}  // namespace tarvel::proxy
