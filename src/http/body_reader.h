// Reads the body that follows a parsed message header. A body of known length goes straight
// from the socket into the caller's buffer (no copy, reads as large as the caller allows);
// a chunked body goes through the parser, with room for large reads while it lasts.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body.h"
#include "http/parser.h"
#include "http/stream.h"

namespace tarvel::http {

template <class Parser>
class BodyReader {
 public:
  static constexpr std::size_t kReadAhead = 64 << 10;

  BodyReader(Stream& stream, boost::beast::flat_buffer& buf, Parser& parser)
      : stream_(stream), buf_(buf), parser_(parser) {
    done_ = parser.is_done();
    if (!done_ && !parser.chunked() && parser.content_length()) {
      remaining_ = *parser.content_length();
    }
  }

  bool Done() const { return done_; }
  // The parser saw the whole message, trailer fields included; not so for a direct read.
  bool ThroughParser() const { return !remaining_.has_value(); }

  boost::asio::awaitable<ReadResult> Read(std::span<char> dst) {
    namespace asio = boost::asio;
    if (dst.empty()) co_return ReadResult{};
    if (done_) co_return ReadResult{0, End()};
    if (remaining_) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, dst.size()));
      std::size_t n = 0;
      error_code ec;
      if (buf_.size() > 0) {
        n = std::min(want, buf_.size());
        std::memcpy(dst.data(), buf_.data().data(), n);
        buf_.consume(n);
      } else {
        n = co_await stream_.async_read_some(asio::buffer(dst.data(), want),
                                             asio::redirect_error(asio::use_awaitable, ec));
      }
      *remaining_ -= n;
      if (ec) {
        co_return ReadResult{n, ec == asio::error::eof
                                    ? error_code(boost::beast::http::error::partial_message)
                                    : ec};
      }
      if (*remaining_ == 0) {
        done_ = true;
        co_return ReadResult{n, End()};
      }
      co_return ReadResult{n, {}};
    }
    if (buf_.capacity() < kReadAhead) buf_.reserve(kReadAhead);
    for (;;) {
      parser_.sink = dst.data();
      parser_.sinkSize = dst.size();
      error_code ec;
      co_await boost::beast::http::async_read_some(stream_, buf_, parser_,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t n = dst.size() - parser_.sinkSize;
      if (ec == boost::beast::http::error::need_buffer) ec = {};
      if (ec) {
        if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream) {
          ec = boost::beast::http::error::partial_message;
        }
        co_return ReadResult{n, ec};
      }
      if (parser_.is_done()) {
        done_ = true;
        co_return ReadResult{n, End()};
      }
      if (n > 0) co_return ReadResult{n, {}};
    }
  }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buf_;
  Parser& parser_;
  std::optional<std::uint64_t> remaining_;
  bool done_ = false;
};

}  // namespace tarvel::http
