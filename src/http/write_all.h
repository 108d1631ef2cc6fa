// Writing a whole message part. On a plain connection the bytes go to the socket at once when
// it takes them, as it nearly always does, without a round through the event loop; only what
// it does not take waits for the socket.
#pragma once

#include <array>
#include <chrono>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "http/stream.h"
#include "http/watchdog.h"

namespace tarvel::http {

// How long the peer may take nothing of what is written before the write ends with
// timed_out; no limit without a watch. Only a wait counts: the clock is not read when the
// socket takes everything at once.
struct WriteLimit {
  Watch* watch = nullptr;
  std::chrono::steady_clock::duration limit{};
};

template <class ConstBuffers>
boost::asio::awaitable<boost::system::error_code> WriteAll(Stream& stream,
                                                           const ConstBuffers& buffers,
                                                           WriteLimit limit = {}) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  std::size_t sent = 0;
  if (!stream.IsTLS()) {
    std::array<asio::const_buffer, Stream::kMaxWriteNowParts> parts;
    std::size_t count = 0;
    bool fits = true;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (count == parts.size()) {
        fits = false;
        break;
      }
      parts[count++] = asio::const_buffer(*it);
    }
    if (fits) {
      sent = stream.WriteNow(std::span(parts.data(), count), ec);
      if (ec) co_return ec;
    }
  }
  if (sent < asio::buffer_size(buffers)) {
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(sent);
    if (limit.watch == nullptr) {
      co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    }
    // Every bit of progress puts the limit off again.
    while (asio::buffer_size(rest) > 0) {
      limit.watch->ArmWriteFor(limit.limit);
      const std::size_t n =
          co_await stream.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
      limit.watch->DisarmWrite();
      if (ec) {
        if (ec == asio::error::operation_aborted && limit.watch->Fired()) {
          ec = asio::error::timed_out;
        }
        break;
      }
      rest.consume(n);
    }
  }
  co_return ec;
}

}  // namespace tarvel::http
