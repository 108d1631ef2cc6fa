// The HTTP client towards the upstream: a keep-alive connection pool, TLS with the system's
// or given roots, proxies from the environment, connect and handshake time limits.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/message.h"
#include "http/proxy_env.h"
#include "http/tls_client.h"

namespace boost::asio {
class io_context;
}

namespace tarvel::http {

struct ClientOptions {
  TLSClientConfig tls;
  ProxyConfig proxy;  // none by default; FromEnvironment() for the usual variables
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(90)};
  std::chrono::milliseconds expectContinueTimeout{std::chrono::seconds(1)};
  // An upstream that sends and takes nothing for this long while an answer is awaited fails
  // the exchange with the code timed_out.
  std::chrono::milliseconds responseTimeout{std::chrono::minutes(5)};
  std::size_t maxIdlePerHost = 1024;
};

class Client {
 public:
  // Fails when the TLS settings cannot be put into effect (unreadable system roots).
  static Result<std::shared_ptr<Client>> New(boost::asio::io_context& ioc, ClientOptions options);
  ~Client();

  // Sends the request to the scheme and host of its absolute URL and gives the response as
  // soon as its header has arrived; the body then streams from the connection. The request's
  // body is read while the response is awaited, and must stay alive until the response body
  // has ended or been closed. A connection goes back to the pool once both messages are
  // complete.
  boost::asio::awaitable<Result<Response>> Do(Request& req);

  // Connections currently kept idle; for tests.
  std::size_t IdleConnections() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel::http
