// A single-host reverse proxy: copies the client's request, lets a rewrite hook point it at
// the upstream, sends it through the client and streams the answer back.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "http/handler.h"

namespace tarvel::http {

// Removes the hop-by-hop headers: Connection and every header it names, Proxy-Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade.
void RemoveHopByHopHeaders(Header& h);

class ReverseProxy {
 public:
  // Gets the outbound request (modifiable) and the inbound one, whose header, host and body
  // have moved to the outbound one.
  using Rewrite = std::function<void(Request& out, const Request& in)>;

  enum class Outbound {
    kAfterRewrite,   // hop-by-hop removal and X-Forwarded-For after the hook
    kBeforeRewrite,  // before it, so that what the hook signs is what is sent
  };

  ReverseProxy(std::shared_ptr<Client> client, Rewrite rewrite,
               Outbound order = Outbound::kAfterRewrite);

  // Answers an exchange that failed before a response arrived. Without one: the line
  // "http: proxy error: %v" on the standard log and a 502 with an empty body.
  using ErrorHandler =
      std::function<boost::asio::awaitable<void>(ResponseWriter&, Request& out, const tarvel::Error&)>;

  // Which client sends; set before serving begins.
  void SetClient(std::shared_ptr<Client> client) { client_ = std::move(client); }
  void SetErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }

  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& in);

 private:
  std::shared_ptr<Client> client_;
  Rewrite rewrite_;
  Outbound order_;
  ErrorHandler errorHandler_;
};

}  // namespace tarvel::http
