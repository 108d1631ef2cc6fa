/*
 * Resolves a name, connects a socket, wraps it in a Conn and, for https, runs the TLS handshake,
 * all in one coroutine that returns the ready Conn or the first error. A proxy changes where the
 * socket goes and, for https, puts a CONNECT exchange before the handshake; for plain http the
 * connection to the proxy is returned as it is. Errors after the proxy lookup carry a code for the
 * connect step or the TLS step, and a failed CONNECT counts as connect.
 */
#include "http/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "http/proxy_env.h"
#include "http/tls_client_asio.h"
#include "http/upstream_failure.h"

namespace tarvel::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

std::string describe(const error_code& ec) { return ec.message(); }

}  // namespace

awaitable<Result<std::unique_ptr<Conn>>> Dial(const boost::urls::url& target,
                                              const ClientOptions& options, asio::ssl::context& tls,
                                              std::shared_ptr<Watchdog> watchdog) {
  const bool https = target.scheme() == "https";
  const std::string host = target.host_address();  // IPv6 without brackets
  const std::string& hostForSocket = host;
  // An explicit port wins; otherwise https gives 443 and any other scheme 80.
  const std::uint16_t port = target.has_port() ? target.port_number() : (https ? 443 : 80);

  // Two layers: a failed lookup ends the dial, while success with an empty value means a direct
  // connection.
  auto proxy = ProxyFor(options.proxy, target.scheme(), hostForSocket, port);
  if (!proxy) co_return proxy.error();
  std::string dialHost = hostForSocket;
  std::uint16_t dialPort = port;
  if (*proxy) {
    const auto& p = **proxy;
    dialHost = p.host_address();
    dialPort = p.has_port() ? p.port_number() : (p.scheme() == "https" ? 443 : 80);
  }
  // Where the socket really goes, so with a proxy the connect errors name the proxy and not the
  // target.
  const std::string address = HostPort(dialHost, dialPort);
  const std::string authority = HostPort(hostForSocket, port);  // the end the request is for

  const error_code connectFailed = DialFailure(DialStep::kConnect);
  const error_code tlsFailed = DialFailure(DialStep::kTLS);
  auto ex = co_await asio::this_coro::executor;
  // The connection lives in the caller's event loop: with a loop per thread, its events never
  // cross to another thread.
  tcp::socket socket(ex);
  error_code ec;
  {
    // One time limit spans both resolving and connecting. The block ends it before the socket it
    // refers to is moved into the Conn.
    Deadline deadline(ex, options.dialTimeout, socket);
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(dialHost, std::to_string(dialPort),
                                                     asio::redirect_error(use_awaitable, ec));
    if (ec) co_return MakeError("resolving %s: %v", dialHost, describe(ec)).WithCode(connectFailed);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(use_awaitable, ec));
    // Tested before ec, so that a timeout is reported as one and not as whatever error the
    // interrupted connect returned.
    if (deadline.Expired()) co_return MakeError("connecting to %s: timed out", address).WithCode(connectFailed);
    if (ec) co_return MakeError("connecting to %s: %v", address, describe(ec)).WithCode(connectFailed);
  }
  // A failure here does not stop the dial: ec is not read before the next operation overwrites it.
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_unique<Conn>(std::move(socket), std::move(watchdog));
  conn->stream.SetQuickAck(true);

  if (*proxy && https) {
    // A tunnel through the proxy, then TLS end to end.
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    co_await asio::async_write(conn->stream, asio::buffer(connect),
                               asio::redirect_error(use_awaitable, ec));
    bhttp::response_parser<bhttp::empty_body> p;
    // The parser must not wait for a body, whatever length the proxy's answer announces: after a
    // 200 the tunnel's bytes follow the header.
    p.skip(true);
    if (!ec)
      co_await bhttp::async_read_header(conn->stream, conn->buf, p,
                                        asio::redirect_error(use_awaitable, ec));
    if (ec) co_return MakeError("upstream proxy CONNECT: %v", describe(ec)).WithCode(connectFailed);
    if (p.get().result_int() != 200) {
      co_return MakeError("upstream proxy CONNECT: answered %d %s", p.get().result_int(),
                          std::string(p.get().reason()))
          .WithCode(connectFailed);
    }
  }

  if (https) {
    auto& tlsStream = conn->stream.StartTLS(tls);
    // Has to come before the handshake, which then runs with these settings. It gets the target's
    // host, not the proxy's, since TLS ends at the target.
    if (auto r = PrepareTLSStream(tlsStream, host, options.tls.insecureSkipVerify); !r) {
      co_return Error(r.error()).WithCode(tlsFailed);
    }
    Deadline deadline(ex, options.tlsHandshakeTimeout, conn->stream.socket());
    co_await tlsStream.async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(use_awaitable, ec));
    if (deadline.Expired()) co_return MakeError("TLS handshake with %s timed out", authority).WithCode(tlsFailed);
    if (ec) {
      // A certificate that failed verification gives a more telling reason than the general
      // handshake error, which is used when there is none.
      const std::string why = TLSVerifyError(tlsStream);
      if (!why.empty()) co_return MakeError("tls: failed to verify certificate: %s", why).WithCode(tlsFailed);
      co_return MakeError("tls: handshake with %s: %v", address, describe(ec)).WithCode(tlsFailed);
    }
  }
  co_return conn;
}

}  // namespace tarvel::http
