// What the server gives a handler: the request and a writer for the response.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace tarvel::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's header set, to fill in before WriteHeader.
  virtual Header& header() = 0;

  // Sends the status line and the header set. With a contentLength of -1 the length is not
  // known: the body goes chunked and may end with a trailer.
  virtual boost::asio::awaitable<error_code> WriteHeader(int status,
                                                         std::int64_t contentLength = -1) = 0;

  // Sends body bytes; sends a 200 header of unknown length first when no header was sent.
  virtual boost::asio::awaitable<error_code> Write(std::span<const char> data) = 0;

  // Ends the body; a chunked body carries the trailer, when there is one.
  virtual boost::asio::awaitable<error_code> Finish(const Header* trailer = nullptr) = 0;

  virtual bool HeaderWritten() const = 0;

  // Ends the connection once the handler returns, without completing the response, so that
  // the client sees it cut short (an upstream body that broke off midway).
  virtual void Abort() = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// The plain error answer: text/plain, nosniff, the message and a line feed.
boost::asio::awaitable<void> ReplyError(ResponseWriter& w, std::string_view message, int status);

}  // namespace tarvel::http
