// The HTTP/1.1 server: keep-alive connections, each on a task of its own, optional TLS,
// graceful shutdown. No time limits and no body limit; request headers up to 1 MiB.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/handler.h"

namespace boost::asio {
class io_context;
}

namespace tarvel::http {

class IoPool;

class Server {
 public:
  // Everything on one event loop.
  Server(boost::asio::io_context& ioc, Handler handler);
  // Accepts on the pool's first loop and gives each connection to the loops in turn.
  Server(IoPool& pool, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket at "host:port"; an empty host listens on every address.
  Result<void> Listen(std::string_view address);

  // Every connection accepted from now on speaks TLS with this PEM chain and key; only
  // HTTP/1.1 is offered.
  Result<void> UseTLS(const std::string& certFile, const std::string& keyFile);

  // The address the socket is bound to, "ip:port".
  std::string LocalAddress() const;

  // Accepts connections until the listener is closed; gives operation_aborted then.
  boost::asio::awaitable<error_code> Serve();

  // Closes the listener and idle connections, then waits for active connections to end,
  // at most `limit`; gives timed_out when some are still active then.
  boost::asio::awaitable<error_code> Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel::http
