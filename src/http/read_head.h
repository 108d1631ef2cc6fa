// Reads until the parser holds a whole message head. Each wait is one plain socket read: the
// composed read operations around it cost more than the parse on a small request.
#pragma once

#include <algorithm>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/head_budget.h"
#include "http/stream.h"

namespace tarvel::http {

struct NoReadHook {
  void operator()(std::size_t) const {}
};

// Errors as Beast's header reads give them: end_of_stream for a connection closed between
// messages, partial_message for one closed inside a head; header_limit when `lease` cannot
// cover a larger buffer. `onRead` hears of every read that brought bytes.
template <class Parser, class OnRead = NoReadHook>
boost::asio::awaitable<boost::system::error_code> ReadHead(Stream& stream,
                                                           boost::beast::flat_buffer& buf,
                                                           Parser& parser,
                                                           HeadLease* lease = nullptr,
                                                           OnRead onRead = {}) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  for (;;) {
    if (parser.is_header_done()) co_return ec;
    if (buf.size() > 0) {
      const std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (!ec && (used > 0 || parser.is_header_done())) continue;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      ec = {};
    }
    constexpr std::size_t kMaxRead = 64 << 10;
    const std::size_t room = buf.max_size() - buf.size();
    const std::size_t want =
        std::min(std::max<std::size_t>(512, buf.capacity() - buf.size()), std::min(kMaxRead, room));
    if (want == 0) co_return bhttp::error::buffer_overflow;
    // What the buffer will hold: it doubles when it grows.
    const std::size_t held = buf.capacity() >= buf.size() + want
                                 ? buf.capacity()
                                 : std::max(2 * buf.size(), buf.size() + want);
    if (lease != nullptr && !lease->Cover(held)) co_return bhttp::error::header_limit;
    asio::mutable_buffer space;
    try {
      space = buf.prepare(want);
    } catch (const std::length_error&) {
      co_return bhttp::error::buffer_overflow;
    }
    const std::size_t n =
        co_await stream.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
      co_return ec;
    }
    if (ec) co_return ec;
    buf.commit(n);
    onRead(n);
  }
}

}  // namespace tarvel::http
