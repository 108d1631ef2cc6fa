// One accepted connection: requests read one after another, each handed to the handler.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/handler.h"
#include "http/stream.h"

namespace tarvel::http {

// What the server and a connection share.
struct ConnState {
  explicit ConnState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  boost::asio::any_io_executor executor;  // the connection's strand
  std::atomic<bool> idle{true};           // waiting for the next request
  std::atomic<bool> closing{false};
  Stream* stream = nullptr;  // valid while the connection runs; only its strand touches it
};

boost::asio::awaitable<void> ServeConnection(std::shared_ptr<ConnState> state, Stream stream,
                                             const Handler& handler, boost::asio::ssl::context* tls,
                                             const std::atomic<bool>& shuttingDown);

}  // namespace tarvel::http
