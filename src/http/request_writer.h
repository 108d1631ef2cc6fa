// The request as it goes to the upstream: its head in one piece, then its body, exactly its
// declared length or chunked with the trailer. Internal to the upstream client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/body.h"
#include "http/message.h"
#include "http/stream.h"
#include "http/watchdog.h"

namespace tarvel::http {

// A request ready for the wire: what the exchange needs of it besides the Request.
struct Outgoing {
  std::shared_ptr<const std::string> key;  // of the connection pool
  std::string head;                        // request line and fields
  std::string probed;                      // body bytes read ahead to tell whether there is a body
  bool hasBody = false;
  bool chunked = false;
  bool closeAfter = false;
  bool expectContinue = false;
};

// Writes what goes on the wire before the body into o.head, in one piece; o says whether a
// body follows and how. Refuses a field that would split the request.
std::optional<Error> WriteHead(Outgoing& o, const Request& req, bool viaHTTPProxy);

// Sends the body, then closes it, so that what it holds goes back at once. Each write the
// upstream takes puts off `watch`'s limit.
boost::asio::awaitable<error_code> WriteAndClose(Stream& s, Body& body, std::int64_t contentLength,
                                                 bool chunked, std::string probed,
                                                 std::shared_ptr<Header> trailer,
                                                 std::shared_ptr<Watch> watch,
                                                 std::chrono::milliseconds limit);

}  // namespace tarvel::http
