// The steps of forwarding one request to the upstream, in the order a handler calls them:
// build the outbound request from the client's, drop the hop-by-hop fields and add
// X-Forwarded-For, (point it at the upstream and sign it: the caller's part), exchange it
// through the client, relay the answer or map the failure to a status. ReverseProxy chains
// them for a plain relay (the relay benchmark, the HTTP layer's tests).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/client.h"
#include "http/handler.h"

namespace tarvel::http {

// Removes the hop-by-hop headers: Connection and every header it names, Proxy-Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade.
void RemoveHopByHopHeaders(Header& h);

// Whether the client takes trailers in the answer (Te: trailers).
bool AsksForTrailers(const Header& h);

// The request to send upstream: the client's method and target, and its URL, header, host, body,
// trailer and attributes, which move over.
Request OutboundRequest(Request& in);

// Drops the hop-by-hop fields (keeping "Te: trailers" when the client takes trailers) and
// appends the client's address to X-Forwarded-For.
void PrepareOutbound(Request& out, bool clientTakesTrailers);

// Streams the upstream's answer to the client as it arrives.
boost::asio::awaitable<void> RelayResponse(ResponseWriter& w, Response& resp, bool head);

// The answer to an exchange that failed before the upstream answered: 504 when the upstream
// timed out, else 502.
int FailedExchangeStatus(const tarvel::Error& err);

class ReverseProxy {
 public:
  // `aim` points the outbound request at the upstream.
  using Aim = std::function<void(Request& out)>;

  ReverseProxy(std::shared_ptr<Client> client, Aim aim)
      : client_(std::move(client)), aim_(std::move(aim)) {}

  // A failed exchange is logged ("http: proxy error: %v") and answered with an empty body.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& in);

 private:
  std::shared_ptr<Client> client_;
  Aim aim_;
};

}  // namespace tarvel::http
