// The HTTP/1.1 server: keep-alive connections, each on a task of its own, optional TLS,
// graceful shutdown; time limits on every wait for the client, a cap on connections and on the
// memory of unfinished heads. No body limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/handler.h"
#include "http/request_record.h"

namespace boost::asio {
class io_context;
}

namespace tarvel::http {

class IoPool;

struct ServerOptions {
  // A request head must arrive whole within this: counted from the connection's start (TLS
  // handshake included) for its first request, from its first byte for later ones; 408.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  // A kept-alive connection waiting for its next request closes after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // A request body the handler waits for that makes no progress for this long is abandoned.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(120)};
  // An answer the client takes nothing of for this long is abandoned with its connection.
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(120)};
  // Connections served at once; more are closed as they come. 0: from the descriptor limit.
  std::size_t maxConnections = 0;
  // A request head larger than this is answered 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // What unfinished heads may hold together beyond the small buffer of every connection;
  // past it a head that needs more is answered 431.
  std::size_t headerMemory = 64 << 20;
  // How long request bytes still arriving after a final answer are read and dropped.
  std::chrono::milliseconds linger{500};
  // Whether requests, connections and client bytes go into the process's metrics.
  bool metrics = true;
  // Hears of every answered request, on the connection's thread; it must not wait.
  std::function<void(const RequestRecord&)> onAnswered;
};

// The connections the descriptor limit allows: each may need an upstream connection too, and
// some descriptors stay for files and the listener.
std::size_t ConnectionsForDescriptors(std::size_t descriptors);

class Server {
 public:
  // Everything on one event loop.
  Server(boost::asio::io_context& ioc, Handler handler, ServerOptions options = {});
  // Accepts on the pool's first loop and gives each connection to the loops in turn.
  Server(IoPool& pool, Handler handler, ServerOptions options = {});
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

  // Connections being served; for tests.
  std::size_t Connections() const;

  struct Impl;

 private:
  static boost::asio::awaitable<error_code> serve(std::shared_ptr<Impl> impl);
  static boost::asio::awaitable<error_code> shutdown(std::shared_ptr<Impl> impl,
                                                     std::chrono::milliseconds limit);

  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel::http
