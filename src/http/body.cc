/*
 * Reads report the end of a body as an error code, which ReadAll turns into success, so its
 * callers see real failures only.
 */
#include "http/body.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

namespace tarvel::http {

const error_code& End() {
  static const error_code eof = boost::asio::error::eof;
  return eof;
}

bool IsEnd(const error_code& ec) { return ec == boost::asio::error::eof; }

boost::asio::awaitable<std::optional<Lent>> Body::Lend() { co_return std::nullopt; }

boost::asio::awaitable<ReadResult> StringBody::Read(std::span<char> dst) {
  if (dst.empty()) co_return ReadResult{};
  const std::size_t n = std::min(dst.size(), data_.size() - pos_);
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  // The end comes beside the last bytes, not one read later; an empty string gives 0 bytes and
  // End() at once.
  co_return ReadResult{n, pos_ == data_.size() ? End() : error_code{}};
}

boost::asio::awaitable<error_code> StringBody::Close() { co_return error_code{}; }

boost::asio::awaitable<std::pair<std::string, error_code>> ReadAll(Body& body, std::size_t chunk) {
  std::string out;
  // chunk must be above 0: an empty dst reads 0 bytes without an error, so the loop would never
  // end.
  std::string buf(chunk, '\0');
  for (;;) {
    auto [n, ec] = co_await body.Read(buf);
    // Kept before ec is checked, since bytes can come beside the end or an error.
    out.append(buf.data(), n);
    if (IsEnd(ec)) co_return std::pair{std::move(out), error_code{}};
    if (ec) co_return std::pair{std::move(out), ec};
  }
}

}  // namespace tarvel::http
